#include "internal/base/encoding.hpp"
#include "internal/base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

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
