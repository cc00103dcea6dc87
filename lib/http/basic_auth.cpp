/*
 * Checks HTTP Basic credentials against a fixed map of user names to bcrypt hashes.
 * parseCredentials splits the Authorization value into user and password, and allows() then either
 * finds a remembered HMAC digest of that pair or runs crypt_r against the stored hash, recording
 * the digest after a match. The constructor picks a decoy hash and a random HMAC key before any
 * check. verified_ is the only state that changes after construction, and mutex_ guards every
 * access to it.
 */
#include "http/basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/trim.hpp"

namespace http {
namespace {

struct Credentials {
    std::string user;
    std::string password;
};

// "Basic" (any case), blanks, then base64 of "user:password".
std::optional<Credentials> parseCredentials(std::string_view authorization) {
    const std::string_view value = base::trimBlanks(authorization);
    const std::size_t blank = value.find_first_of(" \t");
    // The first blank has to come right after the five letters of the scheme name, so "Basic" and
    // its case variants are accepted and "Basics" is not.
    if (blank == std::string_view::npos || blank != 5) return std::nullopt;
    if (!base::equalsIgnoringAsciiCase(value.substr(0, blank), "basic")) return std::nullopt;
    const std::string_view encoded = base::trimBlanks(value.substr(blank));
    // Padded base64 comes in 4-character groups; the 4,096 cap limits the decoded buffer to 3,072
    // bytes and keeps the size well within the int that EVP_DecodeBlock takes.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
    // Three bytes for every four characters, padding included; 8 characters give 6 bytes before
    // the trim below.
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    // EVP_DecodeBlock returns -1 on characters outside the base64 alphabet.
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // For 8 characters ending in "==", the decoder reports 6 bytes and 4 are kept.
    if (encoded.substr(encoded.size() - 2) == "==") {
        size -= 2;
    } else if (encoded.back() == '=') {
        size -= 1;
    }
    decoded.resize(size);
    // The split is at the first colon, so a password may contain colons and a user name cannot.
    const std::size_t colon = decoded.find(':');
    // crypt() stops at a NUL, which would let "a\0anything" pass for "a".
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
    return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace

// The 60 characters are "$2x$", two cost digits and '$' (7 in all), then 53 from the bcrypt
// alphabet; the cheap checks come first, and crypt_checksalt has the final word on the cost and
// salt.
bool isBcryptHash(std::string_view hash) {
    static constexpr std::string_view kAlphabet =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (hash.size() != 60) return false;
    const std::string_view prefix = hash.substr(0, 4);
    if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
        return false;
    }
    if (hash.substr(7).find_first_not_of(kAlphabet) != std::string_view::npos) return false;
    // Copied so that crypt_checksalt gets a NUL-terminated string.
    return crypt_checksalt(std::string(hash).c_str()) == CRYPT_SALT_OK;
}

// Callers must pass a non-empty map; the constructor checks this before it calls.
const std::string& costliestHash(const std::map<std::string, std::string>& users) {
    // A bcrypt hash writes its cost as two digits after the "$2b$" prefix.
    const auto cost = [](const std::string& hash) { return hash.substr(4, 2); };
    // The two cost digits are compared as strings, which orders them the same way as numbers
    // because both always have two digits, for example "12" > "10". std::max_element keeps the
    // first of equal maxima, which gives name order.
    return std::max_element(
               users.begin(), users.end(),
               [&](const auto& a, const auto& b) { return cost(a.second) < cost(b.second); })
        ->second;
}

// RAND_bytes returns 1 on success. The key is drawn for each instance, so digests in verified_ can
// be matched only inside this object.
BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    if (users_.empty()) throw std::invalid_argument("basic authentication without users");
    decoy_ = costliestHash(users_);
    if (RAND_bytes(digestKey_.data(), static_cast<int>(digestKey_.size())) != 1) {
        throw std::runtime_error("no random bytes for the credential cache");
    }
}

// Control goes parse, look up the user, look in the digest cache, then run bcrypt; only a bcrypt
// match writes to the cache.
bool BasicAuth::allows(std::string_view authorization) const {
    const std::optional<Credentials> credentials = parseCredentials(authorization);
    if (!credentials) return false;
    const auto user = users_.find(credentials->user);
    if (user == users_.end()) {
        // The result is discarded; the call is there only so an unknown name takes as long as the
        // costliest known one.
        passwordMatches(decoy_, credentials->password);
        return false;
    }
    const Digest presented = digest(credentials->user, credentials->password);
    if (isRemembered(credentials->user, presented)) return true;
    if (!passwordMatches(user->second, credentials->password)) return false;
    // Locked only for the write, so two first requests from the same user may both run bcrypt, and
    // the later one writes the same digest again.
    std::lock_guard lock(mutex_);
    // One entry per user: a different password that later passes replaces the stored digest, and a
    // wrong one leaves it in place.
    verified_[credentials->user] = presented;
    return true;
}

bool BasicAuth::remembers(std::string_view authorization) const {
    const std::optional<Credentials> credentials = parseCredentials(authorization);
    return credentials &&
           isRemembered(credentials->user, digest(credentials->user, credentials->password));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ.
bool BasicAuth::isRemembered(const std::string& user, const Digest& presented) const {
    std::lock_guard lock(mutex_);
    const auto known = verified_.find(user);
    return known != verified_.end() &&
           CRYPTO_memcmp(known->second.data(), presented.data(), presented.size()) == 0;
}

bool BasicAuth::passwordMatches(const std::string& hash, const std::string& password) const {
    // crypt_data is large (tens of KiB): too much for a coroutine's stack.
    auto scratch = std::make_unique<crypt_data>();
    const char* computed = crypt_r(password.c_str(), hash.c_str(), scratch.get());
    // The length check comes first so the comparison below never reads past the end of `computed`.
    if (computed == nullptr || std::string_view(computed).size() != hash.size()) return false;
    return CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

// The NUL between the two parts keeps pairs such as ("ab", "c") and ("a", "bc") apart;
// parseCredentials rejects any NUL, so neither part can hold one. HMAC-SHA256 writes 32 bytes, the
// size of Digest.
BasicAuth::Digest BasicAuth::digest(std::string_view user, std::string_view password) const {
    std::string message(user);
    message.push_back('\0');
    message.append(password);
    Digest result{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), digestKey_.data(), static_cast<int>(digestKey_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), result.data(),
         &length);
    return result;
}

}  // namespace http
