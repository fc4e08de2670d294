#include "internal/base/text_scan.hpp"

#include <cstdint>
#include <cstring>

#include "internal/base/avx2.hpp"

namespace quorvia {
namespace {

constexpr bool plainByte(char c) {
  return c >= 0x20 && c < 0x7F && c != '\\' && c != '"';
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of the first byte of w that is below n (n at most 0x80) is set; bytes above it
// may show false marks, so the result only tells whether there is one.
constexpr std::uint64_t bytesBelow(std::uint64_t w, std::uint64_t n) {
  return (w - n * kOnes) & ~w & kHighs;
}

constexpr std::uint64_t bytesEqual(std::uint64_t w, std::uint64_t c) {
  return bytesBelow(w ^ (c * kOnes), 1);
}

// Eight bytes at a time up to the word that holds the first byte outside the run.
std::size_t plainWords(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t marks = (w & kHighs) | bytesBelow(w, 0x20) | bytesEqual(w, 0x7F) |
                                bytesEqual(w, '\\') | bytesEqual(w, '"');
    if (marks != 0) break;
  }
  return i;
}

#ifdef QUORVIA_AVX2

__attribute__((target("avx2"))) std::size_t plainBlocks(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // As signed bytes, everything from 0x80 up is below 0x20 too.
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i quote = _mm256_set1_epi8('"');
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i marks = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(space, v), _mm256_cmpeq_epi8(v, del)),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, backslash), _mm256_cmpeq_epi8(v, quote)));
    if (const auto m = static_cast<unsigned>(_mm256_movemask_epi8(marks)); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
  }
  return i;
}

#endif

}  // namespace

std::size_t plainJsonPrefix(std::string_view s) {
  std::size_t i = 0;
#ifdef QUORVIA_AVX2
  if (haveAvx2()) i = plainBlocks(s);
#endif
  i += plainWords(s.substr(i));
  while (i < s.size() && plainByte(s[i])) ++i;
  return i;
}

}  // namespace quorvia
