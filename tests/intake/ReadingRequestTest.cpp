#include <gtest/gtest.h>

#include "support/IntakeFixture.h"

namespace corvalis::test {
namespace {

class Smoke : public IntakeFixture {};

TEST_F(Smoke, Reading) {
    settings.set("ID", "T1");
    auto reply = get(port(), "/?id=T1&leftaxis=21.5&rightaxis=3950&rssi=-67&interval=5");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "\"ESP8266 Corvalis\" received: T1,  21.5,   3950");
    std::cout << reply.raw << "\n";
}

}  // namespace
}  // namespace corvalis::test
