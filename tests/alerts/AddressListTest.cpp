/*
 * Checks parseAddressList with two tables: texts that must give an exact list of recipients, and
 * texts that must be refused. Each row runs as a test of its own. The refused rows share one
 * expected message, so that test pins down the wording as well as the exception type.
 */
#include "alerts/AddressList.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvalis {
namespace {

// expected holds pairs of display name and address in the order of the text, the name empty where
// the text gives none.
struct ListCase {
    const char* what;
    const char* text;
    std::vector<MailAddress> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label; otherwise it would dump
// the bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.what;
}

class AddressListRead : public ::testing::TestWithParam<ListCase> {};

TEST_P(AddressListRead, GivesTheRecipients) {
    EXPECT_EQ(parseAddressList(GetParam().text), GetParam().expected);
}

// Commas and semicolons both separate entries, and empty entries drop out. A comment in
// parentheses serves as the name, while the name of a group is dropped. Quotes around a display
// name are removed, but those of a local part stay, being part of the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressListRead,
    ::testing::Values(
        ListCase{"bare", "ann@example.com", {{"", "ann@example.com"}}},
        ListCase{"display name", "Ann Smith <ann@example.com>", {{"Ann Smith", "ann@example.com"}}},
        ListCase{"quoted comma",
                 "\"Smith, Ann\" <ann@example.com>, bob@example.com",
                 {{"Smith, Ann", "ann@example.com"}, {"", "bob@example.com"}}},
        ListCase{"at sign in quotes",
                 "\"ann@home\" <ann@example.com>",
                 {{"ann@home", "ann@example.com"}}},
        ListCase{"parentheses",
                 "ann@example.com (Ann, at work; mostly)",
                 {{"Ann, at work; mostly", "ann@example.com"}}},
        ListCase{"group",
                 "Team: ann@example.com, Bob <bob@example.com>;",
                 {{"", "ann@example.com"}, {"Bob", "bob@example.com"}}},
        ListCase{"semicolons",
                 "ann@example.com;bob@example.com ; cy@example.com",
                 {{"", "ann@example.com"}, {"", "bob@example.com"}, {"", "cy@example.com"}}},
        ListCase{"empty entries",
                 " , ann@example.com,,; ,bob@example.com,",
                 {{"", "ann@example.com"}, {"", "bob@example.com"}}},
        ListCase{"empty group", "Undisclosed recipients:;", {}}, ListCase{"empty text", "", {}},
        ListCase{"quoted local part kept",
                 "\"ann smith\"@example.com",
                 {{"", "\"ann smith\"@example.com"}}},
        ListCase{"line breaks between entries",
                 "ann@example.com,\r\n bob@example.com",
                 {{"", "ann@example.com"}, {"", "bob@example.com"}}}),
    [](const auto& testInfo) {
        // Test names may hold only letters, digits and underscores, so "quoted comma" becomes
        // quoted_comma. Labels must still differ after this. The cast keeps isalnum defined for
        // bytes above 127.
        std::string name = testInfo.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

class AddressListRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(AddressListRefused, ThrowsOutsideAddress) {
    try {
        (void)parseAddressList(GetParam());
        // Reached only when the call returns. An exception of an unrelated type is not caught
        // below and fails the test too.
        FAIL() << "read without complaint";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "@ Outside address");
    }
}

// These rows have no labels, so GoogleTest numbers them by position, and a row put in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, AddressListRefused,
                         ::testing::Values(
                             // Two addresses with only a blank between them.
                             "<ann@example.com> bob@example.com", "ann@example.com bob@example.com",
                             // An unquoted at sign in the display name.
                             "ann@home <ann@example.com>",
                             // The refusal holds for any entry of the list.
                             "cy@example.com, <ann@example.com> bob@example.com",
                             // No address, or angle brackets beyond the one pair.
                             "Name <>", "Name < >", "<>", "a@b>", "<<a@b>>", "<a@b>>",
                             "<a<b@example.com>", "Ann <ann@example.com> >",
                             "Ann <ann@example.com> <bob@example.com>", "ann@example.com, Bob <>",
                             // An address whose bracket is never closed.
                             "<a@b", "Ann <ann@example.com", "cy@example.com, <ann@example.com",
                             "<ann@example.com, bob@example.com"));

}  // namespace
}  // namespace corvalis
