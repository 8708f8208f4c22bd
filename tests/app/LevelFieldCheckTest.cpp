#include "app/LevelFieldCheck.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <cstdint>
#include <string>

#include "app/QtLocale.h"
#include "app/WindowFixture.h"
#include "settings/AlertLevels.h"
#include "support/RawClient.h"

namespace corvalis::test {
namespace {

using LevelFields = WindowFixture;

// Whether the field is drawn with the red frame: its left edge, half way
// down, as it is painted.
bool framedRed(QLineEdit* field) {
    const QImage picture = field->grab().toImage();
    const QColor edge = picture.pixelColor(0, picture.height() / 2);
    return edge.red() > 200 && edge.green() < 60 && edge.blue() < 60;
}

// A level that fails every reading is marked in the window with the very
// failure the transmitter is answered with, while it stays so; a margin,
// which never fails, is never marked.
TEST_F(LevelFields, ALevelThatIsNoNumberIsMarkedWhileItStaysSo) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    folder.write("corvalis.ini", "[ESP8266]\r\nPort=" + std::to_string(port) +
                                     "\r\nAuto=1\r\nID=T1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n"
                                     "Volts=3.1v\r\nResetHighTemp=lots\r\n");
    open();
    auto* volts = control<QLineEdit>("edVolts");
    const std::string failure = "'3.1v' is not a valid floating point value";
    EXPECT_EQ(str(volts->toolTip()), failure);
    EXPECT_TRUE(framedRed(volts));
    for (const char* unmarked :
         {"edResetVolts", "edHighTemp", "edResetHighTemp", "edLowTemp", "edResetLowTemp"}) {
        SCOPED_TRACE(unmarked);
        auto* field = control<QLineEdit>(unmarked);
        EXPECT_TRUE(field->toolTip().isEmpty());
        EXPECT_FALSE(framedRed(field));
    }
    RawReply refused = get(port, "/?id=T1&leftaxis=20&rightaxis=3900");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, failure);

    // Mended, the mark goes; broken again, it comes back with the new text.
    volts->clear();
    QTest::keyClicks(volts, QStringLiteral("3.2"));
    EXPECT_TRUE(volts->toolTip().isEmpty());
    EXPECT_FALSE(framedRed(volts));
    EXPECT_EQ(get(port, "/?id=T1&leftaxis=20&rightaxis=3900").status, 200);

    auto* low = control<QLineEdit>("edLowTemp");
    low->clear();
    EXPECT_EQ(str(low->toolTip()), "'' is not a valid floating point value");
    EXPECT_TRUE(framedRed(low));
    RawReply empty = get(port, "/?id=T1&leftaxis=20&rightaxis=3900");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, str(low->toolTip()));
}

// The check reads as the readings do: under a decimal-comma locale a point
// and a comma are both numbers, and grouping is not.
TEST(LevelFieldCheck, ReadsWithTheLocalesSeparatorOrAPoint) {
    const LocaleFormat german = localeFormat(QLocale(QStringLiteral("de_DE")));
    ASSERT_EQ(german.decimalSeparator, ",");
    const LevelSetting volts{Setting::Volts, LevelRead::Strict};
    const struct {
        const char* text;
        bool marked;
    } cases[] = {{"3,1", false}, {"3.1", false}, {"1.000,5", true}, {"3,1v", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QLineEdit field;
        field.resize(120, 24);
        new LevelFieldCheck(&field, volts, german);
        field.setText(QString::fromLatin1(c.text));
        EXPECT_EQ(!field.toolTip().isEmpty(), c.marked);
        EXPECT_EQ(framedRed(&field), c.marked);
    }
}

// The locales of the level reads, as the window hands them to the core.
TEST(LevelFieldCheck, TheWindowHandsTheLocalesSeparatorToTheCore) {
    const struct {
        const char* locale;
        const char* separator;
    } cases[] = {{"C", "."}, {"de_DE", ","}, {"fr_FR", ","}, {"en_US", "."}};
    for (const auto& c : cases)
        EXPECT_EQ(localeFormat(QLocale(QString::fromLatin1(c.locale))).decimalSeparator,
                  c.separator)
            << c.locale;
}

}  // namespace
}  // namespace corvalis::test
