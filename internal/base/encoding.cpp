#include "internal/base/encoding.hpp"

#include <openssl/crypto.h>
#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/base64_blocks.hpp"

namespace quorvia {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr auto kReverse = makeReverse();

const Error kBadBase64("illegal base64 data");

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void base64Into(char* o, std::string_view data, std::uint32_t key) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = base64_blocks::encode(in, data.size(), o, key);
  o += i / 3 * 4;
  // Every quantum starts at a multiple of 4, so its characters meet the key's bytes in order.
  std::array<unsigned char, 4> k{};
  std::memcpy(k.data(), &key, 4);
  const auto put = [&k](char* at, std::size_t pos, char c) {
    at[pos] = static_cast<char>(static_cast<unsigned char>(c) ^ k[pos]);
  };
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    put(o, 0, kAlphabet[v >> 18 & 63]);
    put(o, 1, kAlphabet[v >> 12 & 63]);
    put(o, 2, kAlphabet[v >> 6 & 63]);
    put(o, 3, kAlphabet[v & 63]);
  }
  if (auto rest = data.size() - i; rest > 0) {
    const std::uint32_t v =
        std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0u);
    put(o, 0, kAlphabet[v >> 18 & 63]);
    put(o, 1, kAlphabet[v >> 12 & 63]);
    put(o, 2, rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    put(o, 3, '=');
  }
}

void base64Append(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  out.resize(start + base64Size(data.size()));
  base64Into(out.data() + start, data);
}

std::string base64Encode(std::string_view data) {
  std::string out;
  base64Append(out, data);
  return out;
}

std::string base64Encode(std::span<const std::byte> data) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {

// One table per position of a quantum: the character's six bits already shifted into place, or
// kInvalid, so that decoding a quantum is four loads and an OR, and one test of the OR finds any
// character outside the alphabet.
constexpr std::uint32_t kInvalid = 0x8000'0000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> makeShifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t pos = 0; pos < 4; ++pos) {
    for (std::size_t c = 0; c < 256; ++c) {
      const int v = kReverse[c];
      t[pos][c] = v < 0 ? kInvalid : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return t;
}
constexpr auto kShifted = makeShifted();

std::uint32_t quantum(const unsigned char* in) {
  return kShifted[0][in[0]] | kShifted[1][in[1]] | kShifted[2][in[2]] | kShifted[3][in[3]];
}

// Decodes text that holds no line breaks. Every quantum but the last is four alphabet
// characters; the last may end in one or two padding characters whose left-over bits are zero.
Result<std::string> decodeQuanta(std::string_view text) {
  if (text.size() % 4 != 0) return kBadBase64;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t size = text.size() / 4 * 3 - pad;
  std::string out(size, '\0');
  char* o = out.data();
  const std::size_t full = text.size() - (pad > 0 ? 4 : 0);
  bool invalid = false;
  const std::size_t bulk = base64_blocks::decode(in, text.size(), o, invalid);
  if (invalid) return kBadBase64;
  o += bulk / 4 * 3;
  std::uint32_t seen = 0;
  for (std::size_t i = bulk; i < full; i += 4, o += 3) {
    const std::uint32_t v = quantum(in + i);
    seen |= v;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (seen & kInvalid) return kBadBase64;
  if (pad == 0) return out;
  constexpr unsigned char zero = 'A';  // stands in for padding: six zero bits
  const unsigned char last[4] = {in[full], in[full + 1], pad == 1 ? in[full + 2] : zero, zero};
  const std::uint32_t v = quantum(last);
  if (v & kInvalid) return kBadBase64;
  // Strict: the bits that padding leaves over must be zero.
  if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return kBadBase64;
  o[0] = static_cast<char>(v >> 16);
  if (pad == 1) o[1] = static_cast<char>(v >> 8);
  return out;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  // Line breaks are outside the alphabet, so a text without them decodes at the first try and
  // only a refused one is searched for them.
  auto plain = decodeQuanta(text);
  if (plain.ok() ||
      (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos)) {
    return plain;
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  return decodeQuanta(clean);
}

std::string hexEncode(std::string_view data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hexEncode(std::span<const std::byte> data) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool validHex(std::string_view text, std::size_t length) {
  if (text.size() != length || length % 2 != 0) return false;
  for (char c : text)
    if (hexDigit(c) < 0) return false;
  return true;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvia
