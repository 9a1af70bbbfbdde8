// Per-user protection of small secrets at rest, standing in for the system's per-user data
// protection: a 256-bit key that only this user may read, kept in the user's private data folder,
// seals each value with authenticated encryption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::platform {

// The key file: local data folder + bundle identifier + kTokenKeyFileName; nothing when no home
// folder is known.
std::optional<std::string> protection_key_path();

// Seals `plain` under the user's key, creating the key on first use. `purpose` is bound to the
// sealed value: opening it under another purpose fails. The result is one line of ASCII that
// begins with kProtectedPrefix.
Result<std::string> protect(std::string_view plain, std::string_view purpose);

// Opens a value made by protect(). Fails when the value is damaged, was sealed under another key
// or purpose, or no key exists; never creates the key.
Result<std::string> unprotect(std::string_view sealed, std::string_view purpose);

inline constexpr std::string_view kProtectedPrefix = "talvora-protected:v1:";

// Whether `text` has the form protect() gives (it may still fail to open).
bool looks_protected(std::string_view text);

}  // namespace talvora::platform
