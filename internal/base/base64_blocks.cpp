#include "internal/base/base64_blocks.hpp"

#include "internal/base/avx2.hpp"

namespace quorvia::base64_blocks {

#ifdef QUORVIA_AVX2
namespace {

// Tables and masks act on each 128-bit lane alike.
__attribute__((target("avx2"))) __m256i eachLane(__m128i v) {
  return _mm256_broadcastsi128_si256(v);
}

// 24 bytes, read as two overlapping 16-byte halves, become 32 characters: each 32-bit group
// gathers three bytes, the multiplies split them into four 6-bit indices, and one table
// lookup per character class turns an index into its character.
__attribute__((target("avx2"))) __m256i encodeBlock(const unsigned char* in) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  __m256i v = _mm256_set_m128i(hi, lo);
  v = _mm256_shuffle_epi8(
      v, eachLane(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
  const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  const __m256i indices = _mm256_or_si256(t1, t3);

  // Class of each index: 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12; the
  // table holds what to add to the index for its character.
  __m256i cls = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
  cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  constexpr char digit = '0' - 52;
  const __m256i shift =
      eachLane(_mm_setr_epi8('a' - 26, digit, digit, digit, digit, digit, digit, digit, digit,
                             digit, digit, '+' - 62, '/' - 63, 'A', 0, 0));
  return _mm256_add_epi8(_mm256_shuffle_epi8(shift, cls), indices);
}

__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out, std::uint32_t key) {
  // A block's 32 characters start at a multiple of 4, like the key's repetitions.
  const __m256i keys = _mm256_set1_epi32(static_cast<int>(key));
  std::size_t i = 0;
  // The second half-load reads 4 bytes beyond the block.
  for (; i + 28 <= n; i += 24, out += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_xor_si256(encodeBlock(in + i), keys));
  }
  return i;
}

// 32 characters become 24 bytes. Two nibble tables flag every character outside the alphabet
// (a set bit in both lookups); a third, indexed by the high nibble, gives what to add to a
// character for its 6-bit value, with '/' (the one character whose class differs from its
// high nibble's) moved to its own entry. Two multiply-adds then pack the 6-bit values.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out, bool& invalid) {
  const __m256i lutLo = eachLane(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i lutHi = eachLane(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i lutRoll =
      eachLane(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack =
      eachLane(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  __m256i bad = _mm256_setzero_si256();

  // The store writes 32 bytes for 24, so a block is taken only with room for all 32 within the
  // decoded prefix; the last quantum, which may hold padding, is never taken.
  const std::size_t room = n / 4 * 3;
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 32 + 4 <= n && o + 32 <= room; i += 32, o += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i loNibbles = _mm256_and_si256(v, nibble);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    bad = _mm256_or_si256(bad, _mm256_and_si256(lo, hi));
    const __m256i roll =
        _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hiNibbles));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), bytes);
  }
  if (!_mm256_testz_si256(bad, bad)) invalid = true;
  return i;
}

}  // namespace

std::size_t encode(const unsigned char* in, std::size_t n, char* out, std::uint32_t key) {
  return haveAvx2() ? encodeAvx2(in, n, out, key) : 0;
}

std::size_t decode(const unsigned char* in, std::size_t n, char* out, bool& invalid) {
  return haveAvx2() ? decodeAvx2(in, n, out, invalid) : 0;
}

#else

std::size_t encode(const unsigned char*, std::size_t, char*, std::uint32_t) {
  return 0;
}

std::size_t decode(const unsigned char*, std::size_t, char*, bool&) {
  return 0;
}

#endif

}  // namespace quorvia::base64_blocks
