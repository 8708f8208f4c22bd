#include "core/TextCodec.h"

#include <gtest/gtest.h>

namespace corvalis {
namespace {

TEST(Windows1252, EveryByteBecomesItsCharacter) {
    EXPECT_EQ(windows1252ToUtf8("21.5"), "21.5");
    EXPECT_EQ(windows1252ToUtf8("\xb0"), "\u00b0");   // degree sign
    EXPECT_EQ(windows1252ToUtf8("\x80"), "\u20ac");   // euro sign
    EXPECT_EQ(windows1252ToUtf8("\x9f"), "\u0178");
    EXPECT_EQ(windows1252ToUtf8("\x81"), "\u0081");   // unassigned stays C1
    EXPECT_EQ(windows1252ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace corvalis
