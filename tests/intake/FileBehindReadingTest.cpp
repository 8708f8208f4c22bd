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

TEST_F(HeldReading, AFileRequestWaitsUntilTheReadingIsDone) {
    std::string page;
    for (int i = 0; page.size() < 200000; ++i) page += "line " + std::to_string(i) + "\n";
    folder.write("chart.html", page);

    RawClient readingClient(port());
    readingClient.send(readingRequest("id=T1&leftaxis=21.5&rightaxis=3950"));
    ASSERT_TRUE(gate.waitForArrivals(1, 10s));

    RawClient fileClient(port());
    fileClient.send("GET /chart.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(fileClient.receive(300ms).raw, "");

    gate.open();
    auto file = fileClient.receive();
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.headers["content-length"], std::to_string(page.size()));
    EXPECT_TRUE(file.body == page) << "got " << file.body.size() << " of " << page.size();
    auto reading = readingClient.receive();
    EXPECT_EQ(reading.status, 200);
    EXPECT_EQ(reading.body, expectedReply("21.5", "3950"));
}

}  // namespace
}  // namespace corvalis::test
