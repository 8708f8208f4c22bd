/*
 * Runs a level field's text through levelProblem at each change and sets or clears the field's
 * mark accordingly.
 */
#include "app/LevelFieldCheck.h"

#include <stdexcept>
#include <string>

#include "app/WindowParts.h"
#include "settings/SettingsStore.h"

namespace corvalis {

LevelFieldCheck::LevelFieldCheck(QLineEdit* field, LevelSetting level, LocaleFormat locale)
    : QObject(field), field_(field), level_(level), locale_(std::move(locale)) {
    connect(field_, &QLineEdit::textChanged, this, [this] { check(); });
    // textChanged reports later edits only, so the text already in the field is checked here.
    check();
}

void LevelFieldCheck::attachToLevels(QWidget* window, const LocaleFormat& locale) {
    for (const auto& level : levelSettings) {
        const std::string_view name = settingKey(level.setting).control;
        auto* field = window->findChild<QLineEdit*>(qs(name));
        if (!field) throw std::logic_error("no level field " + std::string(name));
        // The field is the check's parent, so Qt deletes the check along with it.
        new LevelFieldCheck(field, level, locale);
    }
}

void LevelFieldCheck::check() {
    const auto problem = levelProblem(level_, field_->text().toStdString(), locale_);
    // An empty style sheet takes the frame off once the text can be read.
    field_->setStyleSheet(problem ? QStringLiteral("QLineEdit { border: 2px solid red; }")
                                  : QString());
    field_->setToolTip(problem ? qs(*problem) : QString());
}

}  // namespace corvalis
