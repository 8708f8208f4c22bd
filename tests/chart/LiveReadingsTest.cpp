#include "chart/LiveReadings.h"
#include "core/TextCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "chart/ReadingsJson.h"
#include "chart/detail/LogLine.h"
#include "support/RandomLog.h"  // logLine, t0
#include "support/TempFolder.h"

namespace corvalis {
namespace {

using test::day;
using test::hour;
using test::logLine;
using test::t0;

class LiveReadingsTest : public ::testing::Test {
protected:
    // Adds bytes at the log's end, in place, as the program appends.
    void append(std::string_view bytes) {
        std::ofstream out(logFile, std::ios::binary | std::ios::app);
        out << bytes;
    }
    // Writes the log anew under another name and renames it over the old
    // one, as the daily trim does.
    void replace(std::string_view bytes) {
        folder.write("HCDataFile.new", bytes);
        std::filesystem::rename(folder.path() + "/HCDataFile.new", logFile);
    }
    std::string since(std::optional<std::int64_t> sinceMs, std::int64_t days) {
        live.refresh();
        return live.since(sinceMs, days).text();
    }
    std::string after(const std::string& position, std::int64_t days = 30) {
        live.refresh();
        return live.after(position, days, "Shed").text();
    }
    // The position an answer gives to ask from next time.
    static std::string nextOf(const std::string& answer) {
        const auto at = answer.find("\"next\":\"") + 8;
        return answer.substr(at, answer.find('"', at) - at);
    }

    test::TempFolder folder;
    std::string logFile = folder.path() + "/HCDataFile.txt";
    LiveReadings live{logFile};
};

// For a log in time order, the kept rows answer as the whole log read
// afresh does, whether the log came at once or grew by parts, for every
// since and window.
TEST_F(LiveReadingsTest, AnswersAsTheLogReadAfreshForAGrowingLog) {
    // What follows a stamp: lines as the program writes them, and the odd
    // ones the log may hold (other line ends, no-number values, quotes, a
    // line with no stamp).
    const std::string_view tails[] = {
        ";21.50;3.70;-67\r\n", ";abc;;-6x\n", ";1e999\r",
        ";'a;b';3,65;-60\r\n", "\r\n",        ";-3.5;3.60\r\nx;1;2\r\n"};
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // In time order, as the program writes it.
        std::string log;
        std::int64_t stamp = t0;
        for (std::size_t k = 0; k < 60; ++k) {
            stamp += (seed % 3 == 0 ? 7 * hour : 60) + static_cast<std::int64_t>(k % 5);
            log += std::to_string(stamp);
            log += tails[(k * seed + seed / 2) % std::size(tails)];
        }
        std::filesystem::remove(logFile);
        LiveReadings fresh(logFile);
        std::size_t written = 0;
        // The program appends whole lines; a cut inside a line (an edit) is
        // read again once the line is whole.
        auto lineEndAfter = [&log](std::size_t at) { return log.find_first_of("\r\n", at) + 1; };
        for (std::size_t cut : {lineEndAfter(log.size() / 5), log.size() / 3,
                                lineEndAfter(log.size() / 3), log.size()}) {
            append(std::string_view(log).substr(written, cut - written));
            written = cut;
            fresh.refresh();
            if (cut == log.size() / 3) continue;
            // Up to the last line end: a line without one may be half written.
            std::string_view now(log.data(), written);
            now = now.substr(0, chart::wholeLinesSize(now));
            for (const std::int64_t days : {1, 2, 30}) {
                EXPECT_EQ(fresh.since(std::nullopt, days).text(),
                          readingsJson(now, std::nullopt, days))
                    << "seed " << seed << " at " << written << " days " << days;
                for (const std::int64_t back :
                     {std::int64_t{0}, std::int64_t{1}, std::int64_t{90}, 7 * hour + 1}) {
                    const std::int64_t sinceMs = (stamp - back) * 1000;
                    EXPECT_EQ(fresh.since(sinceMs, days).text(), readingsJson(now, sinceMs, days))
                        << "seed " << seed << " since " << sinceMs;
                }
            }
        }
    }
}

// At the end of summer time the stamps go back an hour; positions count in
// the log's order, so each reading is given once, the ones after the change
// too. The spring change skips an hour the same way.
TEST_F(LiveReadingsTest, PositionsGiveEachLineOnceAcrossTheChangesOfClock) {
    struct Change {
        const char* name;
        std::vector<std::int64_t> stamps;
    };
    const std::int64_t twoFiftyEight = t0 - t0 % day + 2 * hour + 58 * 60;
    const Change changes[] = {
        {"autumn",
         {twoFiftyEight, twoFiftyEight + 60, twoFiftyEight + 120 - hour,
          twoFiftyEight + 180 - hour}},
        {"spring",
         {twoFiftyEight - hour, twoFiftyEight - hour + 60, twoFiftyEight + 120,
          twoFiftyEight + 180}},
    };
    for (const Change& change : changes) {
        replace("");
        std::string position = nextOf(after(""));
        for (std::size_t k = 0; k < change.stamps.size(); ++k) {
            const std::string temperature = std::to_string(10 + k);
            append(logLine(change.stamps[k], ";" + temperature + ";3.70;-60"));
            const std::string answer = after(position);
            EXPECT_EQ(answer, "{\"title\":\"Shed\",\"next\":\"" +
                                  position.substr(0, position.find('.')) + "." +
                                  std::to_string(k + 1) + "\",\"restart\":false,\"rows\":[[" +
                                  std::to_string(change.stamps[k] * 1000) + "," + temperature +
                                  ",3.7,-60]]}")
                << change.name << " reading " << k;
            position = nextOf(answer);
            // Asked again, nothing new.
            EXPECT_NE(after(position).find("\"restart\":false,\"rows\":[]}"), std::string::npos);
        }
    }
}

// A log written anew (the daily trim, an edit, the same length or not), a
// position from another run or no position at all: the answer restarts with
// every row within the days, and says so.
TEST_F(LiveReadingsTest, APositionOfAnotherLogRestarts) {
    replace(logLine(t0) + logLine(t0 + 60) + logLine(t0 + 120));
    const std::string first = after("");
    EXPECT_NE(first.find("\"restart\":true"), std::string::npos) << first;
    const std::string position = nextOf(first);
    EXPECT_NE(after(position).find("\"restart\":false,\"rows\":[]"), std::string::npos);

    LiveReadings otherRun(logFile);
    otherRun.refresh();
    EXPECT_NE(otherRun.after(position, 30, "").text().find("\"restart\":true"), std::string::npos);

    const struct {
        const char* name;
        std::string log;
        std::string rows;
    } rewrites[] = {
        {"Trimmed", logLine(t0 + 120),
         "[[" + std::to_string((t0 + 120) * 1000) + ",21.5,3.7,-67]]"},
        {"EditedInPlaceToTheSameLength",
         logLine(t0) + logLine(t0 + 60) + logLine(t0 + 120, ";22.50;3.70;-67"),
         "[[" + std::to_string(t0 * 1000) + ",21.5,3.7,-67],[" + std::to_string((t0 + 60) * 1000) +
             ",21.5,3.7,-67],[" + std::to_string((t0 + 120) * 1000) + ",22.5,3.7,-67]]"},
        {"Gone", "", "[]"},
    };
    std::string asked = position;
    for (const auto& rewrite : rewrites) {
        if (rewrite.name == std::string("EditedInPlaceToTheSameLength")) {
            std::ofstream out(logFile, std::ios::binary | std::ios::in | std::ios::out);
            out << rewrite.log;
        } else if (rewrite.log.empty()) {
            std::filesystem::remove(logFile);
        } else {
            replace(rewrite.log);
        }
        const std::string answer = after(asked);
        EXPECT_NE(answer.find("\"restart\":true,\"rows\":" + rewrite.rows + "}"), std::string::npos)
            << rewrite.name << ": " << answer;
        asked = nextOf(answer);
    }
    for (const char* garbage : {"x", "1.2.3", "-1.0", "99999999999999999999.0"})
        EXPECT_NE(after(garbage).find("\"restart\":true"), std::string::npos) << garbage;
}

// A log of lone CRs, as an old editor leaves it, shows its lines as the
// chart does; only the last waits, as its CR may be the first half of a
// CR LF, until a byte after it tells. A CR LF cut between its two bytes
// gives its line once.
TEST_F(LiveReadingsTest, ALoneCrEndsALineOnceAByteFollowsIt) {
    auto row = [](std::int64_t stamp) {
        return "[" + std::to_string(stamp * 1000) + ",21.5,3.7,-67]";
    };
    replace(std::to_string(t0) + ";21.50;3.70;-67\r" + std::to_string(t0 + 60) +
            ";21.50;3.70;-67\r");
    EXPECT_EQ(since(std::nullopt, 30), "[" + row(t0) + "]");
    append(std::to_string(t0 + 120) + ";21.50;3.70;-67\r");
    EXPECT_EQ(since(std::nullopt, 30), "[" + row(t0) + "," + row(t0 + 60) + "]");
    append("\n");
    EXPECT_EQ(since(std::nullopt, 30),
              "[" + row(t0) + "," + row(t0 + 60) + "," + row(t0 + 120) + "]");
    EXPECT_EQ(since(std::nullopt, 30), readingsJsonOfFile(logFile, std::nullopt, 30));
}

// Rows that left the days restart the answer as well.
TEST_F(LiveReadingsTest, APositionBeforeTheDaysRestarts) {
    replace("");
    const std::string position = nextOf(after("", 1));
    append(logLine(t0) + logLine(t0 + day + 5));
    const std::string answer = after(position, 1);
    EXPECT_NE(answer.find("\"restart\":true,\"rows\":[[" + std::to_string((t0 + day + 5) * 1000)),
              std::string::npos)
        << answer;
}

// A reply points into the kept rows instead of copying them, and keeps them
// while it is being sent, also when the log is read anew meanwhile.
TEST_F(LiveReadingsTest, RepliesShareTheRowsAndKeepThem) {
    std::string log;
    for (int k = 0; k < 3000; ++k) log += logLine(t0 + 60 * k);
    replace(log);
    live.refresh();
    const ReadingsReply one = live.since(std::nullopt, 30);
    const ReadingsReply two = live.since(std::nullopt, 30);
    ASSERT_GT(one.pieces.size(), 1u) << "more than one block";
    EXPECT_EQ(one.pieces.front().data(), two.pieces.front().data());
    const std::string before = one.text();
    EXPECT_EQ(before, readingsJson(log, std::nullopt, 30));

    replace(logLine(t0));
    live.refresh();
    EXPECT_EQ(one.text(), before);
    EXPECT_EQ(live.since(std::nullopt, 30).text(), readingsJson(logLine(t0), std::nullopt, 30));
}

TEST(JsonTextTest, TitlesBecomeValidJsonThatNeverReadsAsMarkup) {
    const struct {
        std::string title;
        std::string json;
    } cases[] = {
        {"Shed", "\"Shed\""},
        {"Serre \"Nord\" \\ <b>&", R"("Serre \"Nord\" \\ \u003cb\u003e\u0026")"},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},            // UTF-8 stays
        {"\xe9t\xe9 \x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},  // Windows-1252 read as such
        {"tab\there", R"("tab\u0009here")"},
        {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xe2\x82\xac\""},  // a surrogate is no UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(asUtf8(c.title)), c.json) << c.title;
}

}  // namespace
}  // namespace corvalis
