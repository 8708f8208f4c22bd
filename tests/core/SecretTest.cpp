#include "core/Secret.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/SettingsCopy.h"
#include "support/CoreDumpPages.h"

namespace corvalis {
namespace {

using test::leftOutOfCoreDumps;
using test::mappingFlags;

TEST(Secret, ItsPagesAreLeftOutOfCoreDumps) {
    Secret secret("hunter2");
    EXPECT_EQ(secret.view(), "hunter2");
    EXPECT_TRUE(leftOutOfCoreDumps(secret));

    // Every copy and every new value lands in such pages too.
    Secret copy = secret;
    EXPECT_NE(copy.data(), secret.data());
    EXPECT_TRUE(leftOutOfCoreDumps(copy));
    copy.assign(std::string(10000, 'x'));
    EXPECT_EQ(copy.size(), 10000u);
    EXPECT_TRUE(leftOutOfCoreDumps(copy));
    EXPECT_TRUE(leftOutOfCoreDumps(Secret::ofSize(3)));
}

TEST(Secret, ReplacingItGivesItsOldPagesBack) {
    Secret secret("first password");
    const void* old = secret.data();
    secret.assign("second");
    EXPECT_EQ(secret, "second");
    // The old pages are gone: no mapping of this process holds them now,
    // so the old password is nowhere to be read, dumped or not.
    ASSERT_NE(secret.data(), old);
    EXPECT_FALSE(mappingFlags(old)) << "the old pages are still mapped";
    secret.clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), nullptr);
}

TEST(Secret, AssigningItsOwnTextKeepsIt) {
    Secret secret("abc");
    secret.assign(secret.view());
    EXPECT_EQ(secret, "abc");
    secret = secret;
    EXPECT_EQ(secret, "abc");
    Secret moved = std::move(secret);
    EXPECT_EQ(moved, "abc");
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved from on purpose
}

// The password kept in the settings copy for the next send is such a secret,
// and the text it came in is wiped.
TEST(Secret, TheSettingsCopyHoldsThePasswordAsASecret) {
    SettingsCopy copy;
    std::string typed = "s3cret!";
    copy.set(Setting::Password, typed);
    copy.set(Setting::Server, "mail.example.com");
    auto [server, passwordValue, password] =
        copy.readWithPassword([](const SettingValues& values, const Secret& secret) {
            return std::tuple{values[Setting::Server], values[Setting::Password], secret};
        });
    EXPECT_EQ(server, "mail.example.com");
    EXPECT_EQ(passwordValue, "");
    EXPECT_EQ(password, "s3cret!");
    EXPECT_TRUE(leftOutOfCoreDumps(password));
    EXPECT_EQ(copy.get(Setting::Password), "");
}

TEST(Secret, WipeLeavesNoByteOfTheText) {
    std::string text(64, 'p');
    char* bytes = text.data();
    wipe(text);
    EXPECT_TRUE(text.empty());
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

}  // namespace
}  // namespace corvalis
