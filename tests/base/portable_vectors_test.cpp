#include <gtest/gtest.h>

#include <string>

#include "internal/base/base64_blocks.hpp"

namespace quorvia {
namespace {

// This program is linked with the portable base64 and string-scan code: the vector blocks take
// nothing, so every byte of the other tests here goes through the scalar code.
TEST(PortableVectors, TheVectorBlocksAreLeftOut) {
  const std::string bytes(3 * 1024, '\x5a');
  std::string text(4 * 1024, '\0');
  EXPECT_EQ(base64_blocks::encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), text.data(), 0),
            0u);
  const std::string encoded(4 * 1024, 'A');
  std::string out(3 * 1024, '\0');
  bool invalid = false;
  EXPECT_EQ(base64_blocks::decode(reinterpret_cast<const unsigned char*>(encoded.data()),
                                  encoded.size(), out.data(), invalid),
            0u);
  EXPECT_FALSE(invalid);
}

}  // namespace
}  // namespace quorvia
