#include "settings/PasswordProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/CoreDumpPages.h"
#include "support/TempFolder.h"

namespace corvalis::test {
namespace {

TEST(EnDeCrypt, ComplementsEveryByte) {
    EXPECT_EQ(EnDeCrypt("abc"), "\x9e\x9d\x9c");
    EXPECT_EQ(EnDeCrypt(EnDeCrypt("any text")), "any text");
    EXPECT_EQ(EnDeCrypt(""), "");
}

class PasswordProtectionTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string keyFile = folder.path() + "/a/b/key";
    PasswordProtection protection{keyFile};
};

TEST_F(PasswordProtectionTest, RoundTripWithAFreshNonceEachTime) {
    auto first = protection.protect("pa$$word");
    auto second = protection.protect("pa$$word");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(PasswordProtection::isProtected(*first));
    EXPECT_EQ(first->find("pa$$word"), std::string::npos);
    EXPECT_TRUE(protection.unprotect(*first) == "pa$$word");
    EXPECT_TRUE(protection.unprotect(*second) == "pa$$word");
    EXPECT_EQ(protection.protect(""), "");
    EXPECT_EQ(protection.unprotect(""), "");
}

// The opened password, in either stored form, lands straight in pages that
// are left out of core dumps.
TEST_F(PasswordProtectionTest, TheOpenedPasswordIsKeptOutOfCoreDumps) {
    auto stored = protection.protect("pa$$word");
    ASSERT_TRUE(stored);
    for (const std::string& text : {*stored, EnDeCrypt("pa$$word")}) {
        auto opened = protection.unprotect(text);
        ASSERT_TRUE(opened) << text;
        EXPECT_EQ(*opened, "pa$$word");
        EXPECT_TRUE(test::leftOutOfCoreDumps(*opened));
    }
}

// Only a text of complemented printable ASCII is the complemented form; a
// text in another program's form is opened as nothing, never as garbage.
TEST_F(PasswordProtectionTest, OnlyComplementedPrintableAsciiIsTheComplementedForm) {
    std::string everyPrintable;
    for (char c = ' '; c <= '~'; ++c) everyPrintable += c;
    EXPECT_TRUE(protection.unprotect(EnDeCrypt(everyPrintable)) == everyPrintable);

    const std::string unknown[] = {
        // Printable hex, as a protected form of another program may look.
        "01000000D08C9DDF0115D1118C7A00C04FC297EB",
        // One byte beyond the complement of ' ' or of '~' (a tab, DEL).
        EnDeCrypt("pass\tword"),
        EnDeCrypt("pass\x7fword"),
        // A letter beyond ASCII, in Windows-1252 and in UTF-8.
        EnDeCrypt("J\xfcrgen"),
        EnDeCrypt("J\xc3\xbcrgen"),
    };
    for (const std::string& stored : unknown) EXPECT_FALSE(protection.unprotect(stored)) << stored;
}

TEST_F(PasswordProtectionTest, TheKeyFileIsTheUsersAlone) {
    ASSERT_TRUE(protection.protect("x"));
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST_F(PasswordProtectionTest, AChangedByteOrAnotherKeyOpensNothing) {
    auto stored = *protection.protect("pa$$word");
    for (std::size_t at : {std::size_t{12}, stored.size() / 2, stored.size() - 3}) {
        std::string changed = stored;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(protection.unprotect(changed)) << at;
    }
    EXPECT_FALSE(protection.unprotect("secretbox:"));
    EXPECT_FALSE(protection.unprotect("secretbox:!!!"));

    PasswordProtection otherUser(folder.path() + "/other/key");
    EXPECT_FALSE(otherUser.unprotect(stored));
    ASSERT_TRUE(otherUser.protect("y"));
    EXPECT_FALSE(otherUser.unprotect(stored));
}

}  // namespace
}  // namespace corvalis::test
