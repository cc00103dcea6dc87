// --hash-password: turns a password into the bcrypt hash that the web configuration's
// basic_auth_users takes, with the same crypt library that checks it at the endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

// The bcrypt hash of `password` with a fresh random salt. Refuses an empty password, one
// with a NUL byte and one longer than 72 bytes (bcrypt would ignore what follows).
base::Result<std::string> bcryptHash(std::string_view password);

// Reads one line from standard input as the password (asking for it on standard error,
// with echo off, when standard input is a terminal), prints its hash on standard output and
// returns the exit status: 0, else 1 with the reason on standard error.
int printPasswordHash();
