#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.hpp"

namespace quorvia::client {

// The private client identity of this installation.
struct Identity {
  std::string Installation;  // 32 hex characters: 16 random bytes
  std::string Credential;    // 64 hex characters: 32 random bytes; a secret
};

inline constexpr const char* kIdentityFileName = "desktop-identity.json";
inline constexpr std::size_t kMaxIdentityFileSize = 1024;

// Loads the identity from `folder`, creating folder and identity first where they do not exist.
// An existing folder or file is never modified, repaired or deleted.
Result<Identity> LoadIdentity(const std::string& folder);

// `bytes` random bytes from the operating system as lower-case hex text.
Result<std::string> randomHex(std::size_t bytes);

// True when the text is exactly `length` hexadecimal characters (either case).
bool validHex(const std::string& text, std::size_t length);

}  // namespace quorvia::client
