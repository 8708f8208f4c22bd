#pragma once

#include <QLineEdit>
#include <QObject>

#include "core/LocaleFormat.h"
#include "settings/AlertLevels.h"

namespace corvalis {

// Marks a level field while its text fails every reading: a red frame, and
// the conversion failure that each reading is answered with as its tooltip.
// The field is read with the core's own read, so the mark and the answers
// never disagree.
class LevelFieldCheck : public QObject {
public:
    LevelFieldCheck(QLineEdit* field, LevelSetting level, LocaleFormat locale);

    // The window's locale as the core has it: the fields of that window are
    // read with it.
    static void attachToLevels(QWidget* window, const LocaleFormat& locale);

private:
    void check();

    QLineEdit* field_;
    LevelSetting level_;
    LocaleFormat locale_;
};

}  // namespace corvalis
