#pragma once

#include <QLocale>

#include "core/LocaleFormat.h"
#include "settings/SettingsStore.h"

namespace corvalis {

// What the core needs of the user's locale.
[[nodiscard]] LocaleFormat localeFormat(const QLocale& locale);

// The locale's long time format, for the trim time in the settings file.
// The time zone is left out: a time of day is stored, not a moment.
[[nodiscard]] TimeFormat longTimeFormat(const QLocale& locale);

}  // namespace corvalis
