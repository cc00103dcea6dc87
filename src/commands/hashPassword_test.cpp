/*
 * Tests bcryptHash against the system crypt library. Each hash starts "$2b$10$" and passes
 * crypt_checksalt. Hashing the same password again with the hash as setting reproduces it, and a
 * changed password does not. Two hashes of one password differ by their salt. Empty, NUL-holding
 * and 73-byte passwords are refused with their texts, while 72 bytes still pass.
 */
#include "commands/hashPassword.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Whether `password` hashed with the salt and cost of `hash` gives `hash` again: the check
// the endpoint makes.
bool verifies(const std::string& password, const std::string& hash) {
    auto scratch = std::make_unique<crypt_data>();
    // crypt_r reads the algorithm, cost and salt from the prefix of the whole hash given as
    // setting.
    const char* computed = crypt_r(password.c_str(), hash.c_str(), scratch.get());
    return computed != nullptr && hash == computed;
}

TEST(BcryptHash, VerifiesWithCryptAndOnlyForItsPassword) {
    for (const std::string password : {"s3cret", "with blanks and ünïcode", "p:a$s\"w'ord"}) {
        const auto hash = bcryptHash(password);
        ASSERT_TRUE(hash) << hash.error().text;
        EXPECT_EQ(hash.value().rfind("$2b$10$", 0), 0u) << hash.value();
        EXPECT_EQ(crypt_checksalt(hash.value().c_str()), CRYPT_SALT_OK);
        EXPECT_TRUE(verifies(password, hash.value()));
        EXPECT_FALSE(verifies(password + "x", hash.value()));
    }
}

TEST(BcryptHash, EachHashHasItsOwnSalt) {
    const auto first = bcryptHash("same");
    const auto second = bcryptHash("same");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.value(), second.value());
}

TEST(BcryptHash, RefusesWhatBcryptWouldTruncate) {
    EXPECT_EQ(bcryptHash("").error().text, "the password is empty");
    EXPECT_EQ(bcryptHash(std::string("a\0b", 3)).error().text,
              "the password holds a NUL byte, which bcrypt cannot take");
    // 72 bytes is the longest accepted length, one below the first refused.
    EXPECT_TRUE(bcryptHash(std::string(72, 'a')));
    EXPECT_EQ(bcryptHash(std::string(73, 'a')).error().text,
              "the password is longer than 72 bytes, and bcrypt ignores the rest");
}

}  // namespace
