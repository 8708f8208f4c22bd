#include "core/DecimalSeparator.h"

#include <gtest/gtest.h>

namespace corvalis::test {
namespace {

TEST(LogDecimalSeparator, KeepsOnlyWhatTheLogCanHold) {
    const struct {
        const char* locale;
        const char* written;
    } cases[] = {
        // Kept: the two the log's readers take.
        {".", "."},
        {",", ","},
        // U+066B, the separator of ar_EG and fa_IR; U+00B7, one character but
        // two bytes; a byte that is no UTF-8 at all.
        {"\xD9\xAB", "."},
        {"\xC2\xB7", "."},
        {"\xB7", "."},
        // What would split, group or hide the field, others, and nothing.
        {";", "."},
        {"'", "."},
        {"\"", "."},
        {" ", "."},
        {"\t", "."},
        {"5", "."},
        {"-", "."},
        {"/", "."},
        {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(logDecimalSeparator(c.locale), c.written) << c.locale;
}

}  // namespace
}  // namespace corvalis::test
