/*
 * Checks how the transmitters listed under [Extras] are read, and how an edited list is written
 * back. The profile text is built in memory, so no test here touches a file on disk. The
 * ExtraDevices tests go through readExtraDevices, which parts the usable transmitters from the
 * messages about the others. The DeviceEntries tests use readDeviceEntries, which keeps the bad
 * ones in their places; they then edit that vector, hand it to writeDeviceEntries and compare
 * bytes or read again. Both readers get the first transmitter's ID as an argument, so that an
 * extra one repeating it is found out.
 */
#include "settings/ExtraDevices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/SettingsCopy.h"

namespace corvalis::test {
namespace {

// The default firstId repeats the ID in the [ESP8266] section, so an extra with ID T1 clashes with
// it. The extras text lands right after its header and has to bring its own line ends.
ExtraDeviceList devicesOf(const std::string& extras, std::string_view firstId = "T1") {
    return readExtraDevices(ProfileFile("[ESP8266]\r\nID=T1\r\n[Extras]\r\n" + extras), firstId);
}

// Keeps the order of the list, so one comparison checks both which transmitters were taken and in
// what order.
std::vector<std::string> keysOf(const ExtraDeviceList& list) {
    std::vector<std::string> keys;
    for (const auto& device : list.devices) keys.push_back(device.key);
    return keys;
}

TEST(ExtraDevices, NoneWithoutTheListOrWithAnEmptyOne) {
    // The last text holds two blank items around a comma. They are skipped without a message, as
    // opposed to a bad key, which gives one.
    for (const char* extras : {"", "Devices=\r\n", "Devices= , \r\n"}) {
        const ExtraDeviceList list = devicesOf(extras);
        EXPECT_TRUE(list.devices.empty()) << extras;
        EXPECT_TRUE(list.problems.empty()) << extras;
    }
}

TEST(ExtraDevices, TakesIdTitleAndOwnValuesTheRestIsShared) {
    // The freezer has values of its own, two of them to be normalised: the flag 5 becomes 1 and
    // the 5000 days become 1000. The greenhouse has only its ID, the least an entry needs.
    const ExtraDeviceList list = devicesOf(
        "Devices=freezer, greenhouse\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer\r\n"
        "freezer.cbHighTemp=5\r\nfreezer.HighTemp=-12\r\nfreezer.Days=5000\r\n"
        "greenhouse.ID=GH\r\n");
    // Asserted, not just expected, because the lines below index both devices.
    ASSERT_EQ(keysOf(list), (std::vector<std::string>{"freezer", "greenhouse"}));
    EXPECT_TRUE(list.problems.empty());
    const ExtraDevice& freezer = list.devices[0];
    EXPECT_EQ(freezer.id, "FZ1");
    EXPECT_EQ(freezer.title, "Freezer");
    EXPECT_EQ(list.devices[1].title, "greenhouse");  // the key when no title is given

    // ID and ChartTitle are set here and for the freezer, so the freezer's must win. LowTemp and
    // Server have no freezer line, so they must come from here.
    SettingsCopy shared;
    shared.set(Setting::ID, "T1");
    shared.set(Setting::ChartTitle, "Shed");
    shared.set(Setting::LowTemp, "-20");
    shared.set(Setting::Server, "smtp.example.org");
    // Built once, before LowTemp changes from -20 to -25 below. The second reading goes through
    // this same object, so values copied at construction would fail the test.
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
    // The extras hold the Devices line and the bad entry's lines; named is the key in the quotes
    // the message puts around it, and why is a fragment of the reason.
    struct Case {
        std::string extras;
        std::string named;
        std::string why;
    };
    // The long key has 25 letters, one more than the 24 a key may have. It has no ID either, yet
    // only the key is reported, so one entry gives one message. An ID may clash with the first
    // transmitter's T1 or with the OK of another extra one.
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
        // The ID of "ok" is appended last, which works because each extras text ends its last
        // line. With "ok,ok" the first stays usable and only the repeat is reported, so the
        // expected keys are the same there.
        const ExtraDeviceList list = devicesOf(c.extras + "ok.ID=OK\r\n");
        EXPECT_EQ(keysOf(list), std::vector<std::string>{"ok"}) << c.extras;
        // Has to stop the test on a wrong count, since problems[0] is read next.
        ASSERT_EQ(list.problems.size(), 1u) << c.extras;
        EXPECT_NE(list.problems[0].message.find(c.named), std::string::npos)
            << list.problems[0].message;
        EXPECT_NE(list.problems[0].message.find(c.why), std::string::npos)
            << list.problems[0].message;
    }
}

TEST(ExtraDevices, AtMostSixteenMore) {
    std::string extras = "Devices=";
    std::string ids;
    // Makes d0 to d17. The first sixteen fill the limit, so d16 and d17 are left over, and each
    // gets its own message instead of one for both.
    for (int i = 0; i < 18; ++i) {
        extras += (i ? ",d" : "d") + std::to_string(i);
        ids += "d" + std::to_string(i) + ".ID=D" + std::to_string(i) + "\r\n";
    }
    // The line end closes the Devices line; without it the first ID line would become part of the
    // list.
    const ExtraDeviceList list = devicesOf(extras + "\r\n" + ids);
    EXPECT_EQ(list.devices.size(), maxExtraDevices);
    ASSERT_EQ(list.problems.size(), 2u);
    EXPECT_NE(list.problems[0].message.find("'d16'"), std::string::npos)
        << list.problems[0].message;
    EXPECT_NE(list.problems[1].message.find("'d17'"), std::string::npos)
        << list.problems[1].message;
}

// Every listed transmitter as written, bad ones with the reason start-up
// gives, at their own place in the list.
TEST(DeviceEntries, ListEveryTransmitterAsWrittenWithItsProblem) {
    // The blanks around -12 are not part of the value, and the single byte FC in the title is
    // Windows-1252, which comes out as UTF-8. The second "freezer" and the ID T1 of "twin" are the
    // two kinds of repeat.
    const ProfileFile file(
        "[ESP8266]\r\nID=T1\r\n[Extras]\r\nDevices=freezer, Bad,freezer,twin\r\n"
        "freezer.ID=FZ1\r\nfreezer.HighTemp= -12 \r\nfreezer.cbLowTemp=1\r\n"
        "freezer.ChartTitle=K\xFChl\r\nBad.ID=B\r\ntwin.ID=T1\r\n");
    const std::vector<DeviceEntry> entries = readDeviceEntries(file, "T1");
    // Four entries for four listed keys: the bad ones are kept here, while readExtraDevices leaves
    // them out.
    ASSERT_EQ(entries.size(), 4u);
    const DeviceEntry& freezer = entries[0];
    EXPECT_EQ(freezer.key, "freezer");
    EXPECT_EQ(freezer.id, "FZ1");
    EXPECT_EQ(freezer.own[settingIndex(Setting::HighTemp)], "-12");
    EXPECT_EQ(freezer.own[settingIndex(Setting::cbLowTemp)], "1");
    EXPECT_EQ(freezer.own[settingIndex(Setting::ChartTitle)], "K\u00fchl");
    // An empty optional means the transmitter has no line for the setting and uses the shared
    // value.
    EXPECT_FALSE(freezer.own[settingIndex(Setting::LowTemp)].has_value());
    EXPECT_TRUE(freezer.problem.empty());
    // In list order from the second entry on, hence the i + 1 below. The first "freezer" is good;
    // the problem belongs to its repeat.
    const std::vector<std::pair<std::string, std::string>> problems{
        {"Bad", "a key is 1 to 24"}, {"freezer", "listed twice"}, {"twin", "another transmitter"}};
    for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_EQ(entries[i + 1].key, problems[i].first);
        EXPECT_NE(entries[i + 1].problem.find(problems[i].second), std::string::npos)
            << entries[i + 1].problem;
        EXPECT_NE(entries[i + 1].problem.find("'" + problems[i].first + "'"), std::string::npos);
    }
}

// Writing the list changes the device keys only: a transmitter added gets
// its lines at the end of the section, one edited has its own values
// rewritten and the shared ones taken out, one removed loses its lines, one
// left alone keeps its bytes, and every other line stays as it was.
TEST(DeviceEntries, WritingChangesOnlyTheDeviceKeys) {
    const std::string head = "; mine\r\n[ESP8266]\r\nID=T1\r\n";
    const std::string tail = "[DataFile]\r\nTrimTime=10:00:00\r\n";
    // Leaves all own values empty, so a new transmitter writes just its ID line unless the case
    // sets more.
    auto entry = [](std::string key, std::string id) {
        DeviceEntry made;
        made.key = std::move(key);
        made.id = std::move(id);
        return made;
    };
    struct Case {
        const char* what;
        std::string extras;  // before
        std::function<void(std::vector<DeviceEntry>&)> edit;
        std::string written;  // after
    };
    // Holds what a rewrite could damage: a Windows-1252 byte, a comment between two transmitters,
    // a key of the program's own in the same section, and a closing blank line that new lines must
    // go before.
    const std::string two =
        "[Extras]\r\nDevices=freezer,cellar\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=K\xFChl\r\n"
        "; note\r\ncellar.ID=CE\r\ncellar.HighTemp=5\r\nMetrics=1\r\n\r\n";
    // A value that had no line goes to the end of the section, so cellar.LowTemp follows Metrics
    // and does not take the place of HighTemp. A new order changes the Devices line alone. With no
    // transmitter left that line goes too, but the section stays.
    const Case cases[] = {
        {"the first one into a file without the section", "",
         [&](auto& list) {
             list.push_back(entry("freezer", "FZ1"));
             list.back().own[settingIndex(Setting::Days)] = "7";
         },
         "[Extras]\r\nDevices=freezer\r\nfreezer.ID=FZ1\r\nfreezer.Days=7\r\n"},
        {"one added", two, [&](auto& list) { list.push_back(entry("shed", "SH")); },
         "[Extras]\r\nDevices=freezer,cellar,shed\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle="
         "K\xFChl\r\n"
         "; note\r\ncellar.ID=CE\r\ncellar.HighTemp=5\r\nMetrics=1\r\nshed.ID=SH\r\n\r\n"},
        {"one edited", two,
         [&](auto& list) {
             list[1].id = "CE2";
             list[1].own[settingIndex(Setting::HighTemp)].reset();
             list[1].own[settingIndex(Setting::LowTemp)] = "-3";
         },
         "[Extras]\r\nDevices=freezer,cellar\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=K\xFChl\r\n"
         "; note\r\ncellar.ID=CE2\r\nMetrics=1\r\ncellar.LowTemp=-3\r\n\r\n"},
        {"one removed", two, [&](auto& list) { list.erase(list.begin() + 1); },
         "[Extras]\r\nDevices=freezer\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=K\xFChl\r\n"
         "; note\r\nMetrics=1\r\n\r\n"},
        {"the order changed", two, [&](auto& list) { std::swap(list[0], list[1]); },
         "[Extras]\r\nDevices=cellar,freezer\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=K\xFChl\r\n"
         "; note\r\ncellar.ID=CE\r\ncellar.HighTemp=5\r\nMetrics=1\r\n\r\n"},
        {"all removed", two, [&](auto& list) { list.clear(); },
         "[Extras]\r\n; note\r\nMetrics=1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileFile file(head + c.extras + tail);
        std::vector<DeviceEntry> list = readDeviceEntries(file, "T1");
        c.edit(list);
        writeDeviceEntries(file, list);
        // A section that was not there is added after the last one, so it follows the tail; an
        // existing one keeps its place between head and tail.
        const std::string expected =
            c.extras.empty() ? head + tail + c.written : head + c.written + tail;
        EXPECT_EQ(file.bytes(), expected);
    }
}

// A line written twice by hand is read as its first; taking the value out
// takes out every line of it, so that none comes back in its place.
TEST(DeviceEntries, AValueTakenOutStaysOutWhenItsLineWasWrittenTwice) {
    struct Case {
        const char* what;
        std::string extras;
        std::function<void(std::vector<DeviceEntry>&)> edit;
        std::size_t entries;  // read back
    };
    // In the first case HighTemp reads as 5. Were only that line removed, the 6 below it would be
    // read as the value next time. A second Devices line would bring the transmitter back in the
    // same way.
    const Case cases[] = {
        {"a value set back to shared",
         "Devices=cellar\r\ncellar.ID=CE\r\ncellar.HighTemp=5\r\ncellar.HighTemp=6\r\n",
         [](auto& list) { list[0].own[settingIndex(Setting::HighTemp)].reset(); }, 1},
        {"a transmitter removed",
         "Devices=cellar\r\ncellar.ID=CE\r\ncellar.ID=CE2\r\ncellar.Days=3\r\ncellar.Days=4\r\n",
         [](auto& list) { list.clear(); }, 0},
        {"the last transmitter removed", "Devices=cellar\r\ncellar.ID=CE\r\nDevices=cellar\r\n",
         [](auto& list) { list.clear(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileFile file("[ESP8266]\r\nID=T1\r\n[Extras]\r\n" + c.extras);
        std::vector<DeviceEntry> list = readDeviceEntries(file, "T1");
        c.edit(list);
        writeDeviceEntries(file, list);
        // Reads the changed file again, since a leftover line shows only once the first one is
        // gone.
        const std::vector<DeviceEntry> back = readDeviceEntries(file, "T1");
        ASSERT_EQ(back.size(), c.entries) << file.bytes();
        if (!back.empty()) {
            EXPECT_FALSE(back[0].own[settingIndex(Setting::HighTemp)].has_value()) << file.bytes();
        }
        // Asks the file itself, because lines of a transmitter no longer listed do not show up in
        // the entries. The first case is left out, as its cellar.ID must stay.
        for (const char* gone : {"cellar.HighTemp", "cellar.ID", "cellar.Days"}) {
            if (back.empty()) {
                EXPECT_FALSE(file.read("Extras", gone).has_value()) << gone;
            }
        }
    }
}

}  // namespace
}  // namespace corvalis::test
