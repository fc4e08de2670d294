#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvia {

// Standard base64 alphabet with padding.
std::string base64Encode(std::span<const std::byte> data);
std::string base64Encode(std::string_view data);
// Characters of the base64 text of n bytes.
constexpr std::size_t base64Size(std::size_t n) {
  return (n + 2) / 3 * 4;
}
// The same text written at out, base64Size(data.size()) characters, for callers that build a
// larger message around it. Each character is XORed with the byte of `key` (in memory order)
// at its position modulo 4, so a masked WebSocket payload is written in one pass; a zero key
// writes the plain text.
void base64Into(char* out, std::string_view data, std::uint32_t key = 0);
// The same text appended to out.
void base64Append(std::string& out, std::string_view data);
// Strict decoding: padding required, no stray characters and no set bits after the last full
// byte. Carriage returns and line feeds anywhere in the text are skipped.
Result<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal text of the bytes.
std::string hexEncode(std::span<const std::byte> data);
std::string hexEncode(std::string_view data);

// True when the text has exactly `length` characters and all are hexadecimal digits (either case).
bool validHex(std::string_view text, std::size_t length);

// Compares two texts in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quorvia
