#include "http/basic_auth.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace http {
namespace {

// bcrypt of "s3cret" and of "other", cost 4 so that the tests stay quick.
constexpr const char* kSecretHash = "$2b$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu";
constexpr const char* kOtherHash = "$2b$04$19bem0729v1TOppuB2PHR.0yAcyMTUJyN8WM4M5LF/8pMn7FGBwuK";

TEST(BcryptHash, AcceptsBcryptOnly) {
    EXPECT_TRUE(isBcryptHash(kSecretHash));
    EXPECT_TRUE(isBcryptHash("$2a$10$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu"));
    EXPECT_TRUE(isBcryptHash("$2y$10$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu"));
    const char* refused[] = {
        "",
        "s3cret",                              // a password in clear
        "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",  // MD5-crypt
        "$6$salt$"
        "IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.",
        "$2b$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazX",    // one short
        "$2b$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu!",  // one more
        "$2b$4$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXuu",   // cost in one digit
        "$2b$99$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu",   // cost out of range
        "$2x$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu",   // unknown variant
        "$2b$04$lSORh1qkVb3wybKB ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu",   // blank inside
    };
    for (const char* hash : refused) EXPECT_FALSE(isBcryptHash(hash)) << hash;
}

TEST(BasicAuth, TheDecoyIsTheCostliestHash) {
    // bcrypt of "s3cret" at cost 5: twice the work of the others.
    const std::string costly = "$2b$05$oL7Oh/tY9S2TxOF60pd83..kGFk7jUlKvYrAQfX1SacuOCEcpprqC";
    ASSERT_TRUE(isBcryptHash(costly));
    const std::map<std::string, std::string> cases[] = {
        {{"alice", costly}, {"bob", kSecretHash}, {"carol", kOtherHash}},
        {{"alice", kSecretHash}, {"bob", kOtherHash}, {"carol", costly}},
        {{"alice", kOtherHash}, {"bob", costly}, {"carol", kSecretHash}},
    };
    for (const auto& users : cases) EXPECT_EQ(costliestHash(users), costly);
    // Among equal costs, the first user's.
    EXPECT_EQ(costliestHash({{"alice", kOtherHash}, {"bob", kSecretHash}}), kOtherHash);
}

// "Basic " and base64 of `credentials`.
std::string basic(const std::string& encoded) {
    return "Basic " + encoded;
}

TEST(BasicAuth, AllowsExactlyTheConfiguredCredentials) {
    const BasicAuth auth({{"prometheus", kSecretHash}, {"grafana", kOtherHash}});
    struct Case {
        std::string authorization;
        bool allowed;
    };
    const Case cases[] = {
        {basic("cHJvbWV0aGV1czpzM2NyZXQ="), true},       // prometheus:s3cret
        {"basic   cHJvbWV0aGV1czpzM2NyZXQ=  ", true},    // scheme in any case, blanks
        {basic("Z3JhZmFuYTpvdGhlcg=="), true},           // grafana:other
        {basic("Z3JhZmFuYTpzM2NyZXQ="), false},          // grafana:s3cret, another's
        {basic("cHJvbWV0aGV1czpzM2NyZXQh"), false},      // prometheus:s3cret!
        {basic("cm9vdDpzM2NyZXQ="), false},              // root:s3cret, unknown user
        {basic("cHJvbWV0aGV1czo="), false},              // prometheus: (empty password)
        {basic("cHJvbWV0aGV1cw=="), false},              // prometheus, no colon
        {basic("cHJvbWV0aGV1czpzM2NyZXQAeA=="), false},  // prometheus:s3cret NUL x
        {basic("cHJvbWV0aGV1czpzM2NyZXQ"), false},       // unpadded
        {basic("!!!!"), false},
        {"Bearer cHJvbWV0aGV1czpzM2NyZXQ=", false},
        {"BasiccHJvbWV0aGV1czpzM2NyZXQ=", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auth.allows(c.authorization), c.allowed) << c.authorization;
    }
}

TEST(BasicAuth, ARememberedPasswordStillRefusesAWrongOne) {
    const BasicAuth auth(std::map<std::string, std::string>{{"prometheus", kSecretHash}});
    EXPECT_FALSE(auth.remembers(basic("cHJvbWV0aGV1czpzM2NyZXQ=")));
    ASSERT_TRUE(auth.allows(basic("cHJvbWV0aGV1czpzM2NyZXQ=")));
    EXPECT_TRUE(auth.remembers(basic("cHJvbWV0aGV1czpzM2NyZXQ=")));
    EXPECT_FALSE(auth.remembers(basic("cHJvbWV0aGV1czpzM2NyZXQh")));
    EXPECT_TRUE(auth.allows(basic("cHJvbWV0aGV1czpzM2NyZXQ=")));
    EXPECT_FALSE(auth.allows(basic("cHJvbWV0aGV1czpzM2NyZXQh")));
    EXPECT_TRUE(auth.allows(basic("cHJvbWV0aGV1czpzM2NyZXQ=")));
}

}  // namespace
}  // namespace http
