// A file request behind a reading that is being handled.

#include "ConcurrencySupport.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// --- A file request behind a reading ----------------------------------------

class HeldReading : public IntakeFixture {
protected:
    void SetUp() override {
        settings.set(Setting::ID, "T1");
        plotAndSave = [this] { gate.pass(); };
        IntakeFixture::SetUp();
    }
    void TearDown() override {
        gate.open();
        IntakeFixture::TearDown();
    }

    Gate gate;
};

// A reading may be held for long by its alert mail; nothing but another
// reading of the device waits for it. The "0" the other requests put into
// the interval comes after the held reading's own value, as if each had
// waited its turn.
TEST_F(HeldReading, OtherRequestsAreAnsweredWhileAReadingIsHeld) {
    std::string page;
    for (int i = 0; i < 20000; ++i) page += "line " + std::to_string(i) + "\n";
    folder.write("chart.html", page);

    RawClient readingClient(port());
    readingClient.send(readingRequest("id=T1&leftaxis=21.5&rightaxis=3950&interval=5"));
    ASSERT_TRUE(gate.waitForArrivals(1, 10s));

    auto file = get(port(), "/chart.html");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.headers["content-length"], std::to_string(page.size()));
    EXPECT_TRUE(file.body == page) << "got " << file.body.size() << " of " << page.size();
    EXPECT_EQ(get(port(), "/missing.htm", "POST").status, 404);
    auto other = get(port(), "/?id=T2&leftaxis=1");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "");
    // The reading itself is still being processed.
    EXPECT_EQ(readingClient.receive(300ms).raw, "");

    gate.open();
    auto reading = readingClient.receive();
    EXPECT_EQ(reading.status, 200);
    EXPECT_EQ(reading.body, expectedReply("21.5", "3950"));
    EXPECT_EQ(this->reading().IntervalText, "0");
}

}  // namespace
}  // namespace corvalis::test
