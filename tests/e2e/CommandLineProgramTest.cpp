// The program's command line, as typed in a terminal without a display:
// what it prints and with which status it ends, at once and before start-up
// has made a folder.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ProgramFixture.h"

namespace corvalis::test {

namespace {

const std::string noDisplayLine =
    "Corvalis: there is no display to show the window on; corvalis --service runs the program "
    "without one\n";

enum class Display { unset, nobodyThere };

struct Line {
    const char* name;
    std::vector<std::string> arguments;
    Display display;
    int status;
    std::string begins;              // what the output begins with
    std::vector<std::string> holds;  // and what it holds besides
    bool nothingElse = false;        // the output is begins alone
};

void PrintTo(const Line& line, std::ostream* out) {
    *out << line.name;
}

class CommandLineProgramTest : public ProgramFixture, public ::testing::WithParamInterface<Line> {
protected:
    // No platform chosen, so Qt looks for the X server that DISPLAY names.
    [[nodiscard]] std::vector<std::string> withoutDisplay(Display display) const {
        std::vector<std::string> changes{"QT_QPA_PLATFORM="};
        // A socket path that nothing listens on.
        if (display == Display::nobodyThere) changes.push_back("DISPLAY=" + inRoot("no-x") + ":0");
        return changes;
    }
};

TEST_P(CommandLineProgramTest, PrintsAndEndsWithItsStatusBeforeStartingUp) {
    const Line& line = GetParam();
    arguments_ = line.arguments;
    ASSERT_NO_FATAL_FAILURE(start(withoutDisplay(line.display)));
    const auto status = child_.waitForExit(exitBound);
    ASSERT_TRUE(status) << "the program still runs";
    ASSERT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    EXPECT_EQ(WEXITSTATUS(*status), line.status);
    const std::string said = output();
    EXPECT_TRUE(said.starts_with(line.begins)) << said;
    for (const auto& text : line.holds) EXPECT_NE(said.find(text), std::string::npos) << text;
    if (line.nothingElse) {
        EXPECT_EQ(said, line.begins);
    }
    EXPECT_FALSE(std::filesystem::exists(inProgram("Data")));
    EXPECT_FALSE(std::filesystem::exists(iniFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineProgramTest,
    ::testing::Values(
        Line{
            "Help", {"--help"}, Display::unset, 0, "Usage: ", {"--service", "--version", "--help"}},
        Line{"Version", {"--version"}, Display::unset, 0, "Corvalis " CORVALIS_VERSION "\n", {}},
        Line{"UnknownOption",
             {"--colour", "red"},
             Display::unset,
             2,
             "Corvalis: Unknown option 'colour'.\nUsage: ",
             {"--service"}},
        Line{"UnknownOptionOfTheService",
             {"--service", "--quiet"},
             Display::unset,
             2,
             "Corvalis: Unknown option 'quiet'.\nUsage: ",
             {}},
        Line{"StrayArgument",
             {"HighChart.htm"},
             Display::unset,
             2,
             "Corvalis: Unexpected argument 'HighChart.htm'.\nUsage: ",
             {}},
        // Exactly one line, without Qt's advice to reinstall.
        Line{"NoDisplay", {}, Display::unset, 1, noDisplayLine, {}, true},
        Line{"NoXServer", {}, Display::nobodyThere, 1, noDisplayLine, {}, true}),
    [](const ::testing::TestParamInfo<Line>& test) { return std::string(test.param.name); });

// Qt's own options are still Qt's: the window opens on the platform chosen
// on the command line.
TEST_F(CommandLineProgramTest, QtsOwnOptionsAreLeftToQt) {
    arguments_ = {"-platform", "offscreen"};
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(startOnFreePort(
        port,
        [](std::uint16_t free) {
            return "[ESP8266]\r\nPort=" + std::to_string(free) +
                   "\r\nAuto=1\r\nUseThisIP=1\r\nIP=127.0.0.1\r\n";
        },
        withoutDisplay(Display::unset)));
    ASSERT_TRUE(exitedWithZero(closeWith(SIGTERM)));
}

}  // namespace

}  // namespace corvalis::test
