#include "internal/base/encoding.hpp"
#include "internal/base/crypto.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    auto enc = base64Encode(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(dec.value, data);
    data += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, DecodesStrictlyAndSkipsLineBreaks) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"\nZm8=\r", true, "fo"},
      {"Zg==", true, "f"},
      {"", true, ""},
      {"Zm8", false, ""},  // padding required
      {"Zg=", false, ""},
      {"Zh==", false, ""},      // unused bits set
      {"Zm9=", false, ""},      // unused bits set
      {"Zm 8=", false, ""},     // spaces are not skipped
      {"Zm8=Zm8=", false, ""},  // data after padding
      {"Z===", false, ""},
      {"=Zm8", false, ""},
      {"Zm-_", false, ""},  // URL alphabet refused
      {"Zg=a", false, ""},
      {"Zm9vYm!yZm9v", false, ""},    // a stray character between full quanta
      {"Zm9v\xc3\xa4Zm", false, ""},  // bytes outside ASCII
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
}

// Base64 one bit at a time, as plainly as it can be written, to check the block code against.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string referenceEncode(std::string_view data) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : data) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[bits >> count & 63];
    }
  }
  if (count > 0) out += kAlphabet[bits << (6 - count) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string randomBytes(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Lengths up to a few blocks of the vector code and around a full data frame: every split of a
// text into blocks and a scalar tail, with and without padding.
TEST(Base64, LongTextsMatchABitByBitReference) {
  std::mt19937 rng(7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 8190u, 8191u, 8192u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const std::string data = randomBytes(n, rng);
    const std::string text = referenceEncode(data);
    ASSERT_EQ(base64Encode(data), text) << n;
    // With a key, each character is XORed with the key's byte at its position modulo 4.
    const std::uint32_t key = 0x5aa5c33c ^ static_cast<std::uint32_t>(n);
    std::string masked(text.size(), '\0');
    base64Into(masked.data(), data, key);
    std::string expected = text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expected[i] = static_cast<char>(expected[i] ^ reinterpret_cast<const char*>(&key)[i % 4]);
    }
    ASSERT_EQ(masked, expected) << n;
    auto back = base64Decode(text);
    ASSERT_TRUE(back.ok()) << n;
    ASSERT_EQ(back.value, data) << n;
  }
}

// Every character value at every position of the first two blocks and of the tail: characters
// of the alphabet decode to the reference's bytes, any other byte refuses the whole text.
TEST(Base64, EveryCharacterAtEveryBlockPositionIsCheckedAndDecoded) {
  std::mt19937 rng(11);
  const std::string data = randomBytes(300, rng);
  const std::string text = referenceEncode(data);
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < 64; ++p) positions.push_back(p);
  for (std::size_t p = text.size() - 40; p < text.size(); ++p) positions.push_back(p);
  for (std::size_t p : positions) {
    for (int c = 0; c < 256; ++c) {
      if (c == '\r' || c == '\n' || c == '=') continue;
      std::string changed = text;
      changed[p] = static_cast<char>(c);
      auto r = base64Decode(changed);
      const bool inAlphabet = kAlphabet.find(static_cast<char>(c)) != std::string_view::npos;
      if (!inAlphabet) {
        ASSERT_FALSE(r.ok()) << "position " << p << " byte " << c;
        continue;
      }
      // A character of the alphabet is valid anywhere except where it sets bits that the
      // padding leaves over, which the reference round trip shows.
      std::string bytes;
      for (std::size_t q = 0; q + 4 <= changed.size(); q += 4) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          v = v << 6 | static_cast<unsigned>(kAlphabet.find(changed[q + k]));
        }
        bytes += static_cast<char>(v >> 16);
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v);
      }
      bytes.resize(data.size());
      const bool exact = referenceEncode(bytes) == changed;
      ASSERT_EQ(r.ok(), exact) << "position " << p << " byte " << c;
      if (exact) {
        ASSERT_EQ(r.value, bytes) << "position " << p << " byte " << c;
      }
    }
  }
}

TEST(Hex, ValidHexAndEncoding) {
  EXPECT_EQ(hexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(validHex("00aBfF", 6));
  EXPECT_FALSE(validHex("00aBfF", 4));
  EXPECT_FALSE(validHex("00aBfg", 6));
  EXPECT_FALSE(validHex("abc", 3));  // odd length never decodes
  EXPECT_TRUE(validHex("", 0));
}

TEST(Hex, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(Crypto, Sha256KnownAnswer) {
  auto d = sha256("abc");
  EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomHexIsLowerHexOfTwiceTheLengthAndVaries) {
  std::set<std::string> seen;
  for (std::size_t n : {1u, 16u, 32u, 300u}) {
    auto r = randomHex(n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.size(), 2 * n);
    EXPECT_EQ(r.value.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(r.value);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace quorvia
