#include "internal/base/text_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvia {
namespace {

constexpr bool plain(int c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Every byte value at every position of three 32-byte blocks and a short tail: the run stops
// exactly at the first byte a JSON string does not hold as it is.
TEST(PlainJsonPrefix, StopsAtTheFirstByteThatIsNotPlainWhereverItIs) {
  const std::string base(100, 'Q');
  ASSERT_EQ(plainJsonPrefix(base), base.size());
  ASSERT_EQ(plainJsonPrefix(""), 0u);
  for (std::size_t pos = 0; pos < base.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string s = base;
      s[pos] = static_cast<char>(c);
      ASSERT_EQ(plainJsonPrefix(s), plain(c) ? s.size() : pos)
          << "position " << pos << " byte " << c;
      // A second stop further on does not move the first.
      s[base.size() - 1] = '"';
      ASSERT_EQ(plainJsonPrefix(s), plain(c) ? s.size() - 1 : pos) << "position " << pos;
    }
  }
}

}  // namespace
}  // namespace quorvia
