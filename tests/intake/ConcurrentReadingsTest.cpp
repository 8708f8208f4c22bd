// Many readings at once, each taken once with its own values.

#include "ConcurrencySupport.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// --- Many readings at once -------------------------------------------------

class ConcurrentReadings : public IntakeFixture {
protected:
    // Set in the constructor because GoogleTest runs SetUp only after the whole fixture object is
    // built.
    ConcurrentReadings() { limits.backlog = burstBacklog; }

    // What each handled reading left in LastReading; filled inside the
    // handler's hold of ReadingLock and read under it too.
    std::vector<std::pair<std::string, std::string>> recorded;
};

TEST_F(ConcurrentReadings, FiftySimultaneousReadingsAreEachTakenOnceWithTheirOwnValues) {
    constexpr int count = 50;
    settings.set(Setting::ID, "T1");
    plotAndSave = [this] {
        recorded.emplace_back(lastReading.LeftAxisText, lastReading.RightAxisText);
    };

    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        // The values differ for each i: 7 sends "7.25" with "3007", so a left value paired with
        // another reading's right value matches no sent pair.
        sent.emplace_back(std::to_string(i) + ".25", std::to_string(3000 + i));
        // All clients connect before any thread exists. A failed ASSERT returns from the test at
        // once, and destroying a thread that is still joinable would end the program.
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
    }

    std::vector<RawReply> replies(count);
    // The count must equal the number of threads; with fewer arrivals, each would wait forever.
    std::latch together(count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is shared
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            auto request = readingRequest("id=T1&leftaxis=" + sent[i].first +
                                          "&rightaxis=" + sent[i].second + "&interval=5");
            together.arrive_and_wait();
            clients[i]->send(request);
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed.
            replies[i] = clients[i]->receive();
        });
    }
    for (auto& thread : threads) thread.join();

    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200) << i;
        EXPECT_EQ(replies[i].body, expectedReply(sent[i].first, sent[i].second)) << i;
    }
    std::lock_guard lock(readingLock);
    auto got = recorded;
    std::sort(got.begin(), got.end());
    // Sorted only now, since the reply checks above pair sent[i] with replies[i]. Handling order
    // is arbitrary, so both lists are sorted; a lost, repeated or mixed-up reading still makes
    // them differ.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
}

// Strangers at once: each ID is told of exactly once, however many of its
// readings arrive together.
TEST_F(ConcurrentReadings, SimultaneousStrangersAreEachToldOfOnce) {
    constexpr int count = 40;
    settings.set(Setting::ID, "T1");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::latch together(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            // i % 4 spreads the 40 requests over S0 to S3, ten each, and none matches T1.
            auto request = readingRequest("id=S" + std::to_string(i % 4) + "&leftaxis=1");
            together.arrive_and_wait();
            clients[static_cast<std::size_t>(i)]->send(request);
            (void)clients[static_cast<std::size_t>(i)]->receive();
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> notices;
    for (const auto& [kind, text] : display.calls())
        if (kind == "notice") notices.push_back(text);
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        expected.push_back("a reading from device 'S" + std::to_string(i) +
                           "' was ignored; the Device ID is 'T1'");
    // Comparing whole lists also catches repeats: a second notice for S2 would make five entries
    // against four.
    EXPECT_EQ(notices, expected);
}

}  // namespace
}  // namespace corvalis::test
