#pragma once

// Bulk base64 over whole blocks with the processor's vector unit, for the payload of every
// data frame. The scalar code in encoding.cpp does the rest of a text (its tail, its padding)
// and all of it where the vector unit is missing: these functions then take nothing.

#include <cstddef>
#include <cstdint>

namespace quorvia::base64_blocks {

// Encodes the longest prefix of the n bytes at `in` that these blocks cover (a multiple of 3
// bytes) into out, 4 characters per 3 bytes, each XORed with the byte of `key` (in memory
// order) at its position modulo 4. Returns the bytes taken.
std::size_t encode(const unsigned char* in, std::size_t n, char* out, std::uint32_t key);

// Decodes the longest prefix of the n characters at `in` that these blocks cover (a multiple of
// 4 characters, never the last 4), 3 bytes per 4 characters, into out. out must have room for
// the decoded prefix. Returns the characters taken; `invalid` is set when one of them is
// outside the alphabet.
std::size_t decode(const unsigned char* in, std::size_t n, char* out, bool& invalid);

}  // namespace quorvia::base64_blocks
