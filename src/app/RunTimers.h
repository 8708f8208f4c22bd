#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "run/ProgramRun.h"

namespace corvalis {

// Sets the run's timers going on the owner's thread, each as a QTimer of
// the owner's named after it.
inline void startRunTimers(QObject* owner, ProgramRun& run) {
    for (ProgramRun::Timer& timer : run.timers()) {
        auto* qtimer = new QTimer(owner);
        qtimer->setObjectName(QString::fromStdString(timer.name));
        qtimer->setInterval(timer.every);
        QObject::connect(qtimer, &QTimer::timeout, owner, std::move(timer.tick));
        qtimer->start();
    }
}

}  // namespace corvalis
