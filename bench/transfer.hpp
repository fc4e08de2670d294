#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What every measured transfer carries, whichever path it takes: a header that tells the device
// side what to do, then bytes of a seeded pattern that the receiving end checks against the
// same pattern, so that a path which loses, duplicates, reorders or mixes bytes fails the run
// instead of reporting a speed.
namespace quorvia::bench {

// The pattern repeats with a prime period, so no chunk size lines up with it.
inline constexpr std::size_t kPeriod = 65521;
// Longest run of pattern bytes one call may ask for.
inline constexpr std::size_t kSpan = 65536;

// Pattern bytes from position `pos` of the stream with `seed`; valid for kSpan bytes.
const std::byte* patternAt(std::uint64_t seed, std::uint64_t pos);

// echo: the device answers each request of kRequestSize bytes with as many bytes of the
// answer pattern, `bytes` request bytes in all.
enum class Direction : std::uint32_t { toDevice = 1, fromDevice = 2, echo = 3 };

// One request and one answer of an echo transfer.
inline constexpr std::size_t kRequestSize = 64;

// The answers of an echo transfer follow a pattern of their own, so that a request that comes
// back unchanged does not pass for an answer.
inline std::uint64_t answerSeed(std::uint64_t seed) {
  return seed ^ 0xa5a5a5a5a5a5a5a5ULL;
}

// What the device writes at once to every connection on its banner port, before reading
// anything: pattern bytes of a seed of their own.
inline constexpr std::uint64_t kBannerSeed = 0xb0a7;
inline constexpr std::size_t kBannerSize = 16;

// Sent first on every transfer connection, in the host's byte order (everything is local).
struct Header {
  static constexpr std::uint32_t kMagic = 0x51504231;  // "QPB1"
  std::uint32_t magic = kMagic;
  Direction direction = Direction::toDevice;
  std::uint64_t seed = 0;
  std::uint64_t bytes = 0;
};
static_assert(sizeof(Header) == 24);

// The device's answer once it has received a toDevice transfer.
struct Receipt {
  static constexpr std::uint32_t kMagic = 0x51504232;  // "QPB2"
  std::uint32_t magic = kMagic;
  std::uint32_t ok = 0;  // 1 when count and content matched
  std::uint64_t received = 0;
};
static_assert(sizeof(Receipt) == 16);

template <class T>
std::array<std::byte, sizeof(T)> toBytes(const T& v) {
  std::array<std::byte, sizeof(T)> out{};
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

template <class T>
T fromBytes(std::span<const std::byte> b) {
  T v{};
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

// Checks received bytes against the pattern: every byte at its place, and no more than
// expected. Complete once exactly `expected` matching bytes have arrived.
class Checker {
 public:
  Checker(std::uint64_t seed, std::uint64_t expected) : seed_(seed), expected_(expected) {}

  // False once anything did not match; later calls keep returning false.
  bool feed(std::span<const std::byte> data);
  bool complete() const { return ok_ && received_ == expected_; }
  bool failed() const { return !ok_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t expected() const { return expected_; }

 private:
  std::uint64_t seed_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
  bool ok_ = true;
};

// Produces the bytes of one outgoing transfer: an optional prefix (the header), then
// `bytes` pattern bytes.
class Producer {
 public:
  Producer(std::vector<std::byte> prefix, std::uint64_t seed, std::uint64_t bytes)
      : prefix_(std::move(prefix)), seed_(seed), total_(prefix_.size() + bytes) {}

  std::uint64_t left() const { return total_ - pos_; }
  // Fills up to out.size() bytes and returns how many.
  std::size_t fill(std::span<std::byte> out);

 private:
  std::vector<std::byte> prefix_;
  std::uint64_t seed_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

// Seeds keep streams of one phase apart, and phases apart from one another.
inline std::uint64_t seedFor(std::uint64_t phase, std::uint64_t stream) {
  return phase * 1000 + stream + 1;
}

// Sizes as people read them.
std::optional<std::uint64_t> parseSize(const std::string& text);

}  // namespace quorvia::bench
