// Basic authentication against bcrypt hashes. A check takes about one bcrypt round whether
// the user exists or not, so that timing does not tell which user names are configured. A
// password that has passed once is remembered (as a keyed digest, never in clear), so
// that a client scraping every few seconds pays bcrypt only for its first request; a
// wrong password always pays it.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

// Whether `hash` is a bcrypt hash ("$2a$", "$2b$" or "$2y$", a cost, salt and digest) that
// the system's crypt library accepts.
bool isBcryptHash(std::string_view hash);

// The hash of `users` (user name to bcrypt hash, not empty) that costs the most to check: the
// highest bcrypt cost, the first in name order among equals.
const std::string& costliestHash(const std::map<std::string, std::string>& users);

class BasicAuth {
  public:
    // `users`: user name to bcrypt hash; not empty, every hash passing isBcryptHash.
    explicit BasicAuth(std::map<std::string, std::string> users);

    // Whether an Authorization field value carries the Basic credentials of a user. Takes a
    // bcrypt round unless remembers() would say yes.
    bool allows(std::string_view authorization) const;

    // Whether the field value carries credentials that allows() has accepted before; quick.
    bool remembers(std::string_view authorization) const;

  private:
    using Digest = std::array<unsigned char, 32>;

    bool isRemembered(const std::string& user, const Digest& presented) const;
    bool passwordMatches(const std::string& hash, const std::string& password) const;
    Digest digest(std::string_view user, std::string_view password) const;

    std::map<std::string, std::string> users_;
    // Checked in place of a hash when the user is unknown: the costliest configured hash, so
    // that no known user's check takes longer and the time of an answer does not tell a
    // known name from an unknown one.
    std::string decoy_;
    std::array<unsigned char, 32> digestKey_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Digest> verified_;  // user to digest of a password that passed
};

}  // namespace http
