#pragma once

#include <QObject>
#include <memory>

#include "core/CloseDeadline.h"

class QSocketNotifier;

namespace corvalis {

// SIGTERM, SIGINT and SIGHUP are how this platform asks a program to close
// when the user logs off or the system shuts down. The handler only writes
// to a pipe; the UI thread reads it and emits closeRequested. Each also
// starts a deadline that ends the process when the orderly end has not
// within a few seconds, whatever it waits on.
class SignalBridge : public QObject {
    Q_OBJECT

public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

signals:
    void closeRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
    std::unique_ptr<CloseDeadline> deadline_;
};

}  // namespace corvalis
