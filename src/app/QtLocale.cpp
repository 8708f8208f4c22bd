#include "app/QtLocale.h"

#include <QRegularExpression>
#include <QTime>

#include "core/DecimalSeparator.h"

namespace corvalis {

LocaleFormat localeFormat(const QLocale& locale) {
    LocaleFormat format;
    format.decimalSeparator = logDecimalSeparator(locale.decimalPoint().toStdString());
    // Qt counts the days from Monday (1) to Sunday (7).
    for (int day = 0; day < 7; ++day)
        format.shortDayNames[std::size_t(day)] =
            locale.dayName(day == 0 ? 7 : day, QLocale::ShortFormat).toStdString();
    for (int month = 0; month < 12; ++month)
        format.shortMonthNames[std::size_t(month)] =
            locale.monthName(month + 1, QLocale::ShortFormat).toStdString();
    return format;
}

TimeFormat longTimeFormat(const QLocale& locale) {
    // The zone goes with the brackets, blanks and comma that set it apart:
    // "h:mm:ss AP, t" left as "h:mm:ss AP," writes times that Qt cannot read
    // back after noon.
    QString pattern = locale.timeFormat(QLocale::LongFormat);
    pattern.replace(QRegularExpression(QStringLiteral("[\\s,]*[(\\[]?t+[)\\]]?[\\s,]*")),
                    QStringLiteral(" "));
    pattern = pattern.trimmed();
    return {[locale, pattern](TimeOfDay t) {
                return locale.toString(QTime(t.hour, t.minute, t.second), pattern).toStdString();
            },
            [locale, pattern](std::string_view text) -> std::optional<TimeOfDay> {
                QTime time = locale.toTime(
                    QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed(), pattern);
                if (!time.isValid()) return std::nullopt;
                return TimeOfDay{time.hour(), time.minute(), time.second()};
            }};
}

}  // namespace corvalis
