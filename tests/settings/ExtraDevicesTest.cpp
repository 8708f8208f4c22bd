#include "settings/ExtraDevices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SettingsCopy.h"

namespace corvalis::test {
namespace {

ExtraDeviceList devicesOf(const std::string& extras, std::string_view firstId = "T1") {
    return readExtraDevices(ProfileFile("[ESP8266]\r\nID=T1\r\n[Extras]\r\n" + extras), firstId);
}

std::vector<std::string> keysOf(const ExtraDeviceList& list) {
    std::vector<std::string> keys;
    for (const auto& device : list.devices) keys.push_back(device.key);
    return keys;
}

TEST(ExtraDevices, NoneWithoutTheListOrWithAnEmptyOne) {
    for (const char* extras : {"", "Devices=\r\n", "Devices= , \r\n"}) {
        const ExtraDeviceList list = devicesOf(extras);
        EXPECT_TRUE(list.devices.empty()) << extras;
        EXPECT_TRUE(list.problems.empty()) << extras;
    }
}

TEST(ExtraDevices, TakesIdTitleAndOwnValuesTheRestIsShared) {
    const ExtraDeviceList list = devicesOf(
        "Devices=freezer, greenhouse\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
        "freezer.cbHighTemp=5\r\nfreezer.HighTemp=-12\r\nfreezer.Days=5000\r\n"
        "greenhouse.ID=GH\r\n");
    ASSERT_EQ(keysOf(list), (std::vector<std::string>{"freezer", "greenhouse"}));
    EXPECT_TRUE(list.problems.empty());
    const ExtraDevice& freezer = list.devices[0];
    EXPECT_EQ(freezer.id, "FZ1");
    EXPECT_EQ(freezer.title, "Freezer");
    EXPECT_EQ(list.devices[1].title, "greenhouse");  // the key when no title is given

    SettingsCopy shared;
    shared.set(Setting::ID, "T1");
    shared.set(Setting::ChartTitle, "Shed");
    shared.set(Setting::LowTemp, "-20");
    shared.set(Setting::Server, "smtp.example.org");
    const DeviceSettings settings(shared, freezer);
    settings.readAll([](const SettingValues& v) {
        EXPECT_EQ(v[Setting::ID], "FZ1");
        EXPECT_EQ(v[Setting::ChartTitle], "Freezer");
        EXPECT_EQ(v[Setting::cbHighTemp], "1");  // a flag as the window holds it
        EXPECT_EQ(v[Setting::HighTemp], "-12");
        EXPECT_EQ(v[Setting::Days], "1000");  // clamped as in [ESP8266]
        EXPECT_EQ(v[Setting::LowTemp], "-20");
        EXPECT_EQ(v[Setting::Server], "smtp.example.org");
    });
    // A shared value changed later is seen at the next use.
    shared.set(Setting::LowTemp, "-25");
    settings.readAll([](const SettingValues& v) { EXPECT_EQ(v[Setting::LowTemp], "-25"); });
}

// Each bad entry disables its own transmitter with one message naming it;
// "ok" runs in every case.
TEST(ExtraDevices, ABadEntryDisablesOnlyItsTransmitter) {
    struct Case {
        std::string extras;
        std::string named;
        std::string why;
    };
    const std::vector<Case> cases{
        {"Devices=ok,bad\r\n", "'bad'", "bad.ID is missing"},
        {"Devices=ok,bad\r\nbad.ID=\r\n", "'bad'", "bad.ID is missing"},
        {"Devices=ok,Bad\r\nBad.ID=B\r\n", "'Bad'", "a key is"},
        {"Devices=ok,-bad\r\n-bad.ID=B\r\n", "'-bad'", "a key is"},
        {"Devices=ok,abcdefghijklmnopqrstuvwxy\r\n", "'abcdefghijklmnopqrstuvwxy'", "a key is"},
        {"Devices=ok,ok\r\n", "'ok'", "listed twice"},
        {"Devices=ok,bad\r\nbad.ID=T1\r\n", "'bad'", "is that of another"},
        {"Devices=ok,bad\r\nbad.ID=OK\r\n", "'bad'", "is that of another"},
        {"Devices=ok,bad\r\nbad.ID=a b\r\n", "'bad'", "printable ASCII"},
        {"Devices=ok,bad\r\nbad.ID=a/b\r\n", "'bad'", "printable ASCII"},
        {"Devices=ok,bad\r\nbad.ID=a+b\r\n", "'bad'", "printable ASCII"},
        {"Devices=ok,bad\r\nbad.ID=a#b\r\n", "'bad'", "printable ASCII"},
        {"Devices=ok,bad\r\nbad.ID=h\xE9\r\n", "'bad'", "printable ASCII"},
        {"Devices=ok,bad\r\nbad.ID=B\r\nbad.Days=many\r\n", "'bad'", "bad.Days 'many'"},
        {"Devices=ok,bad\r\nbad.ID=B\r\nbad.cbLowTemp=yes\r\n", "'bad'", "bad.cbLowTemp 'yes'"},
    };
    for (const Case& c : cases) {
        const ExtraDeviceList list = devicesOf(c.extras + "ok.ID=OK\r\n");
        EXPECT_EQ(keysOf(list), std::vector<std::string>{"ok"}) << c.extras;
        ASSERT_EQ(list.problems.size(), 1u) << c.extras;
        EXPECT_NE(list.problems[0].message.find(c.named), std::string::npos) << list.problems[0].message;
        EXPECT_NE(list.problems[0].message.find(c.why), std::string::npos) << list.problems[0].message;
    }
}

TEST(ExtraDevices, AtMostSixteenMore) {
    std::string extras = "Devices=";
    std::string ids;
    for (int i = 0; i < 18; ++i) {
        extras += (i ? ",d" : "d") + std::to_string(i);
        ids += "d" + std::to_string(i) + ".ID=D" + std::to_string(i) + "\r\n";
    }
    const ExtraDeviceList list = devicesOf(extras + "\r\n" + ids);
    EXPECT_EQ(list.devices.size(), maxExtraDevices);
    ASSERT_EQ(list.problems.size(), 2u);
    EXPECT_NE(list.problems[0].message.find("'d16'"), std::string::npos) << list.problems[0].message;
    EXPECT_NE(list.problems[1].message.find("'d17'"), std::string::npos) << list.problems[1].message;
}

}  // namespace
}  // namespace corvalis::test
