/*
 * Checks the list of recently heard IDs, first on one thread with a clock the test moves by hand,
 * then with four writers beside one reader. Both tests add through heard() and judge what latest()
 * returns. The first can compare exact order; the second checks only what must hold at every
 * moment, as the threads interleave freely.
 */
#include "intake/HeardIds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvalis::test {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> idsOf(const HeardIds& heard) {
    std::vector<std::string> ids;
    for (const HeardId& each : heard.latest()) ids.push_back(each.id);
    return ids;
}

// The newest first, each ID once with its latest request, at most eight,
// control characters escaped.
TEST(HeardIds, KeepsTheLatestEightEachOnceEscaped) {
    // The clock reads 1001 to 1010 in the loop and 1011 afterwards, so the time expected of id4 at
    // the end proves that a repeat renews it.
    std::int64_t now = 1000;
    HeardIds heard([&now] { return now; });
    EXPECT_TRUE(heard.latest().empty());
    for (int i = 0; i < 10; ++i) {
        ++now;
        heard.heard("id" + std::to_string(i), "10.0.0." + std::to_string(i));
    }
    EXPECT_THAT(idsOf(heard), ElementsAre("id9", "id8", "id7", "id6", "id5", "id4", "id3", "id2"));
    ++now;
    heard.heard("id4", "10.0.0.99");
    // The literal is split because b is a hex digit and would otherwise join the \x7f escape.
    heard.heard(std::string("a\x01\n\x7f"
                            "b",
                            5),
                "10.0.0.1");
    // The repeated id4 moves up without taking a second place, so only the new ID pushes one out,
    // id2.
    EXPECT_THAT(idsOf(heard),
                ElementsAre("a\\x01\\x0a\\x7fb", "id4", "id9", "id8", "id7", "id6", "id5", "id3"));
    const HeardId again = heard.latest()[1];
    EXPECT_EQ(again.sender, "10.0.0.99");
    EXPECT_EQ(again.unixSeconds, 1011);
}

// The server's workers add while the window reads: the bound holds and
// every ID stays whole.
TEST(HeardIds, WorkersAddWhileTheWindowReads) {
    HeardIds heard;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const std::vector<HeardId> latest = heard.latest();
            ASSERT_LE(latest.size(), HeardIds::kept);
            for (const HeardId& each : latest) ASSERT_EQ(each.id.rfind("worker", 0), 0u);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&heard, w] {
            for (int i = 0; i < 2000; ++i)
                heard.heard("worker" + std::to_string(w) + "-" + std::to_string(i % 50),
                            "127.0.0.1");
        });
    for (auto& worker : workers) worker.join();
    // Set only after the workers are joined, so the reader keeps checking until the last add.
    done = true;
    reader.join();
    EXPECT_EQ(heard.latest().size(), HeardIds::kept);
}

}  // namespace
}  // namespace corvalis::test
