#include "settings/SettingsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

const TimeOfDay startTime{9, 41, 7};

// The window hands in the locale's long time format; this one writes a
// 12-hour clock so a test can tell it from the in-memory form.
TimeFormat twelveHourClock() {
    return {[](TimeOfDay t) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", (t.hour + 11) % 12 + 1,
                              t.minute, t.second, t.hour < 12 ? "AM" : "PM");
                return std::string(buffer);
            },
            [](std::string_view text) -> std::optional<TimeOfDay> {
                int h = 0, m = 0, s = 0;
                char half[3] = {};
                std::string copy(text);
                if (std::sscanf(copy.c_str(), "%d:%d:%d %2s", &h, &m, &s, half) != 4)
                    return std::nullopt;
                if (h < 1 || h > 12 || m > 59 || s > 59) return std::nullopt;
                std::string ampm(half);
                if (ampm != "AM" && ampm != "PM") return std::nullopt;
                return TimeOfDay{h % 12 + (ampm == "PM" ? 12 : 0), m, s};
            }};
}

class SettingsStoreTest : public ::testing::Test {
protected:
    SettingsStore store() {
        return SettingsStore(iniPath, PasswordProtection(keyFile), twelveHourClock());
    }
    void writeIni(const std::string& text) { folder.write("corvalis.ini", text); }

    TempFolder folder;
    std::string iniPath = folder.path() + "/corvalis.ini";
    std::string keyFile = folder.path() + "/config/corvalis/key";
};

TEST_F(SettingsStoreTest, NoFileGivesEveryDefault) {
    auto values = store().load(startTime);
    const std::pair<Setting, const char*> expected[] = {
        {Setting::Port, "80"},
        {Setting::Auto, "0"},
        {Setting::IP, ""},
        {Setting::UseThisIP, "0"},
        {Setting::ID, ""},
        {Setting::ChartTitle, "Chart Title"},
        {Setting::MaxTemp, "40"},
        {Setting::MinTemp, "-10"},
        {Setting::Days, "1"},
        {Setting::Interval, "2"},
        {Setting::Notify, "0"},
        {Setting::Volts, "3.1"},
        {Setting::cbHighTemp, "0"},
        {Setting::HighTemp, "100"},
        {Setting::cbLowTemp, "0"},
        {Setting::LowTemp, "-20"},
        {Setting::ResetVolts, "4.0"},
        {Setting::ResetHighTemp, "0"},
        {Setting::ResetLowTemp, "100"},
        {Setting::Server, "smtp."},
        {Setting::Username, ""},
        {Setting::Password, ""},
        {Setting::To, ""},
        {Setting::From, ""},
        {Setting::TrimDays, "7"},
        {Setting::TrimTime, "09:41:07"},
        {Setting::TrimData, "0"},
        {Setting::Minimize, "0"},
        {Setting::StartMinimized, "0"},
        {Setting::NoReading, "0"},
        {Setting::NoReadingMinutes, "30"},
        {Setting::NoReadingResumed, "0"},
        {Setting::Metrics, "0"},
        {Setting::AllowPlainLogin, "0"},
        {Setting::LivePage, "0"},
        {Setting::AlertWebhook, ""},
        {Setting::MqttServer, ""},
        {Setting::MqttUser, ""},
        {Setting::MqttPassword, ""},
        {Setting::MqttTopic, "corvalis"},
        {Setting::MqttDiscovery, "1"},
    };
    EXPECT_EQ(values.size(), std::size(expected));
    for (const auto& [key, value] : expected) EXPECT_EQ(values[key], value) << settingName(key);
}

// Under a decimal-comma locale the number defaults are written as the user
// writes numbers; a value in the file stays as it is.
TEST_F(SettingsStoreTest, NumberDefaultsTakeTheLocalesSeparator) {
    writeIni("[ESP8266]\r\nResetVolts=4.2\r\n");
    auto values = store().load(startTime, ",");
    EXPECT_EQ(values[Setting::Volts], "3,1");
    EXPECT_EQ(values[Setting::ResetVolts], "4.2");
    EXPECT_EQ(values[Setting::LowTemp], "-20");
    EXPECT_EQ(values[Setting::Server], "smtp.");
    EXPECT_EQ(values[Setting::ChartTitle], "Chart Title");
}

TEST_F(SettingsStoreTest, ValuesAreReadWithTheirTypesAndRanges) {
    writeIni(
        "[ESP8266]\r\n"
        "Auto=yes\r\n"
        "UseThisIP=2\r\n"
        "Days=0x10\r\n"
        "Interval=$A\r\n"
        "TrimDays=5000\r\n"
        "MinTemp=-40\r\n"
        "MaxTemp=150\r\n"
        "Port= \"8080\" \r\n"
        "[DataFile]\r\n"
        "TrimTime=not a time\r\n");
    auto s = store();
    auto values = s.load(startTime);
    EXPECT_EQ(values[Setting::Auto], "0");
    EXPECT_EQ(values[Setting::UseThisIP], "1");
    EXPECT_EQ(values[Setting::Days], "16");
    EXPECT_EQ(values[Setting::Interval], "10");
    EXPECT_EQ(values[Setting::TrimDays], "1000");
    EXPECT_EQ(values[Setting::MinTemp], "-40");
    EXPECT_EQ(values[Setting::MaxTemp], "100");
    EXPECT_EQ(values[Setting::Port], "8080");
    EXPECT_EQ(values[Setting::TrimTime], "09:41:07");

    ASSERT_FALSE(s.save(values));
    auto saved = readFile(iniPath);
    EXPECT_NE(saved.find("Auto=0\r\n"), std::string::npos);
    EXPECT_NE(saved.find("MaxTemp=100\r\n"), std::string::npos);
    EXPECT_NE(saved.find("TrimTime=9:41:07 AM\r\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, SpinFieldsReadTheirText) {
    const SettingKey& days = settingKey(Setting::Days);
    const SettingKey& minTemp = settingKey(Setting::MinTemp);
    EXPECT_EQ(spinValue(days, "abc"), 1);
    EXPECT_EQ(spinValue(days, "0"), 1);
    EXPECT_EQ(spinValue(days, "2000"), 1000);
    EXPECT_EQ(spinValue(minTemp, "-300"), -300);
    EXPECT_EQ(spinValue(minTemp, ""), 0);
}

TEST_F(SettingsStoreTest, ANewFileHasItsKeysInTheSaveOrder) {
    auto s = store();
    auto values = s.load(startTime);
    values[Setting::TrimTime] = "23:05:00";
    ASSERT_FALSE(s.save(values));
    EXPECT_EQ(readFile(iniPath),
              "[ESP8266]\r\nPort=80\r\nAuto=0\r\nIP=\r\nUseThisIP=0\r\nID=\r\n"
              "ChartTitle=Chart Title\r\nNotify=0\r\nVolts=3.1\r\ncbHighTemp=0\r\n"
              "HighTemp=100\r\ncbLowTemp=0\r\nLowTemp=-20\r\nMaxTemp=40\r\nMinTemp=-10\r\n"
              "Days=1\r\nInterval=2\r\nResetVolts=4.0\r\nResetHighTemp=0\r\nResetLowTemp=100\r\n"
              "Server=smtp.\r\nUsername=\r\nPassword=\r\nTo=\r\nFrom=\r\nTrimDays=7\r\n"
              "TrimData=0\r\nMinimize=0\r\nStartMinimized=0\r\n"
              "[DataFile]\r\nTrimTime=11:05:00 PM\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(iniPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The settings beyond the original ones stay out of the file until one of
// them changes; once their section is there it is kept up to date.
TEST_F(SettingsStoreTest, TheExtrasSectionIsWrittenOnlyOnceItHoldsAChange) {
    auto s = store();
    auto values = s.load(startTime);
    values[Setting::NoReadingMinutes] = "30";  // as the spin field gives it
    ASSERT_FALSE(s.save(values));
    EXPECT_EQ(readFile(iniPath).find("Extras"), std::string::npos);

    values[Setting::Metrics] = "1";
    values[Setting::NoReadingMinutes] = "2000";  // clamped to 1440
    ASSERT_FALSE(s.save(values));
    std::string saved = readFile(iniPath);
    EXPECT_TRUE(
        saved.ends_with("[Extras]\r\nNoReading=0\r\nNoReadingMinutes=1440\r\n"
                        "NoReadingResumed=0\r\nMetrics=1\r\nAllowPlainLogin=0\r\nLivePage=0\r\n"
                        "AlertWebhook=\r\n"
                        "MqttServer=\r\nMqttUser=\r\nMqttPassword=\r\nMqttTopic=corvalis\r\n"
                        "MqttDiscovery=1\r\n"))
        << saved;

    values[Setting::Metrics] = "0";
    values[Setting::NoReadingMinutes] = "30";
    ASSERT_FALSE(s.save(values));
    saved = readFile(iniPath);
    EXPECT_NE(saved.find("[Extras]\r\nNoReading=0\r\nNoReadingMinutes=30\r\n"), std::string::npos)
        << saved;
    EXPECT_EQ(store().load(startTime)[Setting::NoReadingMinutes], "30");
}

// Allowing the password in the clear is a change of its own that brings the
// section in, and it is read back as set.
TEST_F(SettingsStoreTest, AllowingThePlainLoginIsKeptInTheExtras) {
    auto s = store();
    auto values = s.load(startTime);
    EXPECT_EQ(values[Setting::AllowPlainLogin], "0");
    values[Setting::AllowPlainLogin] = "1";
    ASSERT_FALSE(s.save(values));
    EXPECT_NE(readFile(iniPath).find("[Extras]\r\n"), std::string::npos);
    EXPECT_NE(readFile(iniPath).find("\r\nAllowPlainLogin=1\r\n"), std::string::npos);
    EXPECT_EQ(store().load(startTime)[Setting::AllowPlainLogin], "1");
}

TEST_F(SettingsStoreTest, CommentsAndUnknownKeysStayByteForByte) {
    writeIni("; my notes\r\n[ESP8266]\r\nPort=81\r\nColour = blue \r\n\r\n[Mine]\nx=1\n");
    auto s = store();
    auto values = s.load(startTime);
    ASSERT_FALSE(s.save(values));
    auto saved = readFile(iniPath);
    EXPECT_TRUE(saved.starts_with("; my notes\r\n[ESP8266]\r\nPort=81\r\nColour = blue \r\n"));
    EXPECT_NE(saved.find("\r\n\r\n[Mine]\nx=1\n[DataFile]\r\n"), std::string::npos);
}

// Passwords are compared with EXPECT_TRUE so that a failure never prints one.
TEST_F(SettingsStoreTest, AComplementedPasswordIsShownAndSavedProtected) {
    writeIni("[ESP8266]\r\nPassword=" + EnDeCrypt("s3cret!") + "\r\n");
    auto s = store();
    auto values = s.load(startTime);
    EXPECT_TRUE(values[Setting::Password] == "s3cret!");
    ASSERT_FALSE(s.save(values));

    auto saved = readFile(iniPath);
    EXPECT_EQ(saved.find("s3cret!"), std::string::npos);
    EXPECT_EQ(saved.find(EnDeCrypt("s3cret!")), std::string::npos);
    EXPECT_TRUE(store().load(startTime)[Setting::Password] == "s3cret!");
}

// The broker's password is kept as the mail's is: protected, each on its own.
TEST_F(SettingsStoreTest, TheBrokersPasswordIsStoredProtectedBesideTheMails) {
    auto s = store();
    auto values = s.load(startTime);
    values[Setting::Password] = "mail pass";
    values[Setting::MqttPassword] = "broker pass";
    ASSERT_FALSE(s.save(values));
    const std::string saved = readFile(iniPath);
    EXPECT_EQ(saved.find("broker pass"), std::string::npos);
    std::smatch stored;
    ASSERT_TRUE(std::regex_search(saved, stored, std::regex("MqttPassword=([^\r]+)\r\n")));
    auto reloaded = store().load(startTime);
    EXPECT_TRUE(reloaded[Setting::MqttPassword] == "broker pass");
    EXPECT_TRUE(reloaded[Setting::Password] == "mail pass");

    // Unreadable with another key, it stays as stored until a new one is typed.
    ::unlink(keyFile.c_str());
    auto other = store();
    auto blank = other.load(startTime);
    EXPECT_TRUE(blank[Setting::MqttPassword].empty());
    ASSERT_FALSE(other.save(blank));
    EXPECT_NE(readFile(iniPath).find("MqttPassword=" + stored[1].str() + "\r\n"),
              std::string::npos);
}

TEST_F(SettingsStoreTest, AnUnreadablePasswordIsKeptUntilANewOneIsTyped) {
    auto first = store();
    auto values = first.load(startTime);
    values[Setting::Password] = "hunter2";
    ASSERT_FALSE(first.save(values));
    const std::string saved = readFile(iniPath);
    std::smatch stored;
    ASSERT_TRUE(std::regex_search(saved, stored, std::regex("Password=([^\r]+)\r\n")));

    // Another user's key: the field comes up empty and the stored text stays.
    ::unlink(keyFile.c_str());
    auto second = store();
    auto reloaded = second.load(startTime);
    EXPECT_TRUE(reloaded[Setting::Password].empty());
    EXPECT_TRUE(second.passwordUnreadable());
    ASSERT_FALSE(second.save(reloaded));
    EXPECT_EQ(readFile(iniPath), saved);

    reloaded[Setting::Password] = "new one";
    ASSERT_FALSE(second.save(reloaded));
    EXPECT_TRUE(store().load(startTime)[Setting::Password] == "new one");
}

// Each stored form of a password: the protected and the complemented ones
// are opened and saved protected; a text in a form the program does not
// know, such as the printable hex of another program's protected form, is
// no password: the field comes up empty and the text stays as it was.
TEST_F(SettingsStoreTest, EachStoredFormOfThePasswordIsOpenedOrKeptAsItWas) {
    const struct {
        const char* name;
        std::string stored;
        const char* shown;
    } cases[] = {
        {"protected", *PasswordProtection(keyFile).protect("s3cret!"), "s3cret!"},
        {"complemented", EnDeCrypt("s3cret!"), "s3cret!"},
        {"unknown", "01000000D08C9DDF0115D1118C7A00C04FC297EB0100000088", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni("[ESP8266]\r\nPassword=" + c.stored + "\r\n");
        auto s = store();
        auto values = s.load(startTime);
        EXPECT_TRUE(values[Setting::Password] == c.shown);
        const bool unknown = *c.shown == '\0';
        EXPECT_EQ(s.passwordUnreadable(), unknown);
        ASSERT_FALSE(s.save(values));

        const std::string saved = readFile(iniPath);
        EXPECT_EQ(saved.find("Password=" + c.stored + "\r\n") != std::string::npos, unknown);
        EXPECT_EQ(saved.find("s3cret!"), std::string::npos);
        EXPECT_TRUE(store().load(startTime)[Setting::Password] == c.shown);
    }
}

// A file from a program that writes the ANSI code page holds Windows-1252
// bytes; each value that is not UTF-8 is read as that. Unchanged, it is
// written back byte for byte; changed, it is written as UTF-8.
TEST_F(SettingsStoreTest, TextsInWindows1252AreReadAsSuchAndKeptUntilChanged) {
    const struct {
        Setting setting;
        std::string stored;
        std::string shown;
    } cases[] = {
        {Setting::Server, "smtp.example.org", "smtp.example.org"},
        {Setting::ChartTitle,
         "Gew\xe4"
         "chshaus \xb0"
         "C \x80",
         "Gew\u00e4chshaus \u00b0C \u20ac"},
        {Setting::Username, "J\xfcrgen", "J\u00fcrgen"},
        {Setting::From, "gew\u00e4chshaus@example.org", "gew\u00e4chshaus@example.org"},
        // Not UTF-8 as a whole: every byte is a Windows-1252 character.
        {Setting::To,
         "\xc2\xb0"
         "C \xe4@example.org",
         "\u00c2\u00b0"
         "C \u00e4@example.org"},
    };
    std::string ini = "[ESP8266]\r\n";
    for (const auto& c : cases)
        ini += std::string(settingName(c.setting)) + "=" + c.stored + "\r\n";
    writeIni(ini);

    auto s = store();
    auto values = s.load(startTime);
    for (const auto& c : cases) EXPECT_EQ(values[c.setting], c.shown) << settingName(c.setting);
    ASSERT_FALSE(s.save(values));
    EXPECT_TRUE(readFile(iniPath).starts_with(ini)) << readFile(iniPath);
    auto reloaded = store().load(startTime);
    for (const auto& c : cases) EXPECT_EQ(reloaded[c.setting], c.shown) << settingName(c.setting);

    values[Setting::Username] = "J\u00fcrgen K.";
    ASSERT_FALSE(s.save(values));
    const std::string changed = readFile(iniPath);
    EXPECT_NE(changed.find("\r\nUsername=J\u00fcrgen K.\r\n"), std::string::npos) << changed;
    EXPECT_NE(changed.find("\r\nChartTitle=Gew\xe4"
                           "chshaus \xb0"
                           "C \x80\r\n"),
              std::string::npos)
        << changed;
    EXPECT_EQ(store().load(startTime)[Setting::Username], "J\u00fcrgen K.");
}

// A byte order mark before the first header leaves that header a header,
// and stays at the start of the file.
TEST_F(SettingsStoreTest, AByteOrderMarkIsSkippedAndKept) {
    const std::string bom = "\xef\xbb\xbf";
    writeIni(bom + "[ESP8266]\r\nPort=8081\r\nChartTitle=Gew\u00e4chshaus\r\n");
    auto s = store();
    auto values = s.load(startTime);
    EXPECT_EQ(values[Setting::Port], "8081");
    EXPECT_EQ(values[Setting::ChartTitle], "Gew\u00e4chshaus");
    ASSERT_FALSE(s.save(values));
    const std::string saved = readFile(iniPath);
    EXPECT_TRUE(saved.starts_with(bom + "[ESP8266]\r\nPort=8081\r\n")) << saved;
    EXPECT_EQ(saved.find("[ESP8266]", 1), saved.rfind("[ESP8266]")) << saved;
    EXPECT_EQ(saved.find(bom, 1), std::string::npos);
    EXPECT_EQ(store().load(startTime)[Setting::Port], "8081");
}

TEST_F(SettingsStoreTest, AFailedWriteNamesTheFile) {
    auto s = SettingsStore(folder.path() + "/missing/corvalis.ini", PasswordProtection(keyFile),
                           twelveHourClock());
    auto values = s.load(startTime);
    EXPECT_EQ(s.save(values), "Unable to write to " + folder.path() + "/missing/corvalis.ini");
}

TEST_F(SettingsStoreTest, ANulByteEndsAStoredValue) {
    using namespace std::string_literals;
    writeIni("[ESP8266]\r\nID=T1\0junk\r\nPort=8080\r\n"s);
    auto values = store().load(startTime);
    EXPECT_EQ(values[Setting::ID], "T1");
    EXPECT_EQ(values[Setting::Port], "8080");
}

// The file is read again at close: what a user added to it while the program
// ran stays, and only the program's own keys take the window's values.
TEST_F(SettingsStoreTest, LinesAddedDuringTheRunAreKept) {
    writeIni("[ESP8266]\r\nPort=81\r\n");
    auto s = store();
    auto values = s.load(startTime);
    writeIni("; added by hand\r\n[ESP8266]\r\nPort=99\r\nColour=blue\r\n[Mine]\r\nx=1\r\n");
    values[Setting::ID] = "T7";
    ASSERT_FALSE(s.save(values));
    const std::string saved = readFile(iniPath);
    EXPECT_TRUE(saved.starts_with("; added by hand\r\n[ESP8266]\r\nPort=81\r\nColour=blue\r\n"))
        << saved;
    EXPECT_NE(saved.find("ID=T7\r\n"), std::string::npos);
    EXPECT_NE(saved.find("[Mine]\r\nx=1\r\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, ALinkedSettingsFileStaysALink) {
    TempFolder elsewhere;
    const std::string target = elsewhere.write("kept.ini", "[ESP8266]\r\nPort=81\r\n");
    std::filesystem::create_symlink(target, iniPath);
    auto s = store();
    auto values = s.load(startTime);
    EXPECT_EQ(values[Setting::Port], "81");
    values[Setting::Port] = "8080";
    ASSERT_FALSE(s.save(values));
    EXPECT_TRUE(std::filesystem::is_symlink(iniPath));
    EXPECT_TRUE(readFile(target).starts_with("[ESP8266]\r\nPort=8080\r\n"));
    EXPECT_EQ(store().load(startTime)[Setting::Port], "8080");
}

// A setting that cannot be written stops the save there: the ones before it
// are in the file, the ones from it on keep what the file held, and the
// message names the file that could not be written.
TEST_F(SettingsStoreTest, ASaveThatFailsWritesTheKeysBeforeTheFailingOne) {
    const std::string before = "[ESP8266]\r\nUsername=old\r\nTo=old@example.org\r\n";
    const struct {
        const char* name;
        Setting failing;
        std::string keyFile;
        std::string message;
    } cases[] = {
        // A file where the key's folder should be: no key can be made there,
        // not even by root.
        {"no key file", Setting::Password, folder.path() + "/blocked/corvalis/key",
         "Unable to write to " + folder.path() + "/blocked/corvalis/key"},
        {"a trim time that is not a time", Setting::TrimTime, keyFile,
         "Unable to write to " + iniPath},
    };
    folder.write("blocked", "a file, not a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(before);
        SettingsStore s(iniPath, PasswordProtection(c.keyFile), twelveHourClock());
        auto values = s.load(startTime);
        values[Setting::Username] = "me";
        values[Setting::Password] = "hunter2";
        values[Setting::To] = "new@example.org";
        values[Setting::TrimTime] = c.failing == Setting::TrimTime ? "late" : "10:00:00";
        EXPECT_EQ(s.save(values), c.message);

        const std::string saved = readFile(iniPath);
        const std::size_t failingRank = settingKey(c.failing).saveRank;
        for (const SettingKey* key : settingSaveOrder()) {
            const bool written = saved.find(std::string(key->key) + "=") != std::string::npos;
            if (key->saveRank < failingRank) {
                EXPECT_TRUE(written) << key->key;
            }
        }
        EXPECT_NE(saved.find("Username=me\r\n"), std::string::npos);
        if (c.failing == Setting::Password) {
            EXPECT_EQ(saved.find("Password="), std::string::npos);
            EXPECT_NE(saved.find("To=old@example.org\r\n"), std::string::npos);
        }
        EXPECT_EQ(saved.find("TrimData="), std::string::npos);
    }
}

}  // namespace
}  // namespace corvalis::test
