#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvia {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

// `bytes` bytes from the operating system's cryptographic random source as lower-case hex
// text of twice that length; a failing source is returned as an error.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace quorvia
