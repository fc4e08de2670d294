// The strict base64 decoder, base64Decode, on any text, and the encoder on any bytes. Data
// frames carry every payload byte through both; the long ones go through the vector blocks.
//
// What must hold:
// - decoding the encoding gives the bytes back, also with line breaks put anywhere into it;
// - the encoding has the padded length, only alphabet characters and padding at the end, and
//   base64Append appends exactly it;
// - strictness: text that decodes is the encoding of what it decodes to, once its carriage
//   returns and line feeds are left out, so no two texts decode to the same bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/base/encoding.hpp"

namespace quorvia {
namespace {

bool alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

void checkEncoding(std::string_view bytes, FuzzedDataProvider& breaks) {
  const std::string text = base64Encode(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
  const std::size_t pad = bytes.size() % 3 == 0 ? 0 : 3 - bytes.size() % 3;
  for (std::size_t i = 0; i < text.size(); ++i) {
    FUZZ_CHECK(i + pad >= text.size() ? text[i] == '=' : alphabet(text[i]));
  }
  std::string appended = "prefix";
  base64Append(appended, bytes);
  FUZZ_CHECK(appended == "prefix" + text);

  auto decoded = base64Decode(text);
  FUZZ_CHECK(decoded.ok() && decoded.value == bytes);

  // The same text with carriage returns and line feeds at places the input chooses.
  std::string broken;
  std::size_t at = 0;
  while (at < text.size() && breaks.remaining_bytes() > 0) {
    const auto step = breaks.ConsumeIntegralInRange<std::size_t>(0, text.size() - at);
    broken.append(text, at, step);
    at += step;
    broken += breaks.ConsumeBool() ? "\r\n" : "\n";
  }
  broken.append(text, at);
  auto decodedBroken = base64Decode(broken);
  FUZZ_CHECK(decodedBroken.ok() && decodedBroken.value == bytes);
}

void checkDecoding(std::string_view text) {
  auto decoded = base64Decode(text);
  if (!decoded.ok()) return;
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  FUZZ_CHECK(base64Encode(decoded.value) == clean);
}

}  // namespace
}  // namespace quorvia

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvia::checkDecoding(input);
  // The bytes to encode are the input's first half; its second half places the line breaks.
  FuzzedDataProvider breaks(data + size / 2, size - size / 2);
  quorvia::checkEncoding(input.substr(0, size / 2), breaks);
  return 0;
}
