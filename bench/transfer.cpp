/*
 * Generates and checks the byte stream of a transfer. Producer and Checker both read from one
 * shared table through patternAt, so sender and receiver agree on every byte from seed and
 * position alone, however the stream is cut into chunks. parseSize stands apart and turns size
 * arguments into byte counts.
 */
#include "bench/transfer.hpp"

#include <algorithm>
#include <charconv>

namespace quorvia::bench {

namespace {

// kPeriod + kSpan bytes, so that a run of kSpan bytes from any phase is contiguous.
const std::vector<std::byte>& pattern() {
  // Built on first use; initialisation of a function-local static is thread-safe, and the table is
  // never changed afterwards.
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> b(kPeriod + kSpan);
    // The start value must not be zero, since shifts and xors would keep it at zero.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<std::byte>(x >> 56);
    }
    // Element by element: the extension overlaps its own source when kSpan > kPeriod.
    for (std::size_t i = kPeriod; i < b.size(); ++i) b[i] = b[i - kPeriod];
    return b;
  }();
  return bytes;
}

}  // namespace

const std::byte* patternAt(std::uint64_t seed, std::uint64_t pos) {
  // Seed 1 at position 60000 gives (7919 + 60000) % 65521 = 2398. The largest phase, 65520, still
  // leaves kSpan bytes in the table.
  const auto phase = (seed * 7919 + pos) % kPeriod;
  return pattern().data() + phase;
}

bool Checker::feed(std::span<const std::byte> data) {
  if (!ok_) return false;
  // The subtraction cannot wrap, because this test keeps received_ from passing expected_.
  if (data.size() > expected_ - received_) {
    ok_ = false;
    return false;
  }
  while (!data.empty()) {
    const auto n = std::min(data.size(), kSpan);
    if (std::memcmp(data.data(), patternAt(seed_, received_), n) != 0) {
      ok_ = false;
      return false;
    }
    received_ += n;
    data = data.subspan(n);
  }
  return true;
}

std::size_t Producer::fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size() && pos_ < total_) {
    std::size_t n = 0;
    if (pos_ < prefix_.size()) {
      n = std::min(out.size() - done, prefix_.size() - static_cast<std::size_t>(pos_));
      std::memcpy(out.data() + done, prefix_.data() + pos_, n);
    } else {
      // Pattern positions count from the end of the prefix. With a 24-byte header and room for 100
      // bytes, the first pass copies 24 and the second 76 from pattern position 0.
      const auto at = pos_ - prefix_.size();
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>({out.size() - done, kSpan, total_ - pos_}));
      std::memcpy(out.data() + done, patternAt(seed_, at), n);
    }
    done += n;
    pos_ += n;
  }
  return done;
}

std::optional<std::uint64_t> parseSize(const std::string& text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  const std::string unit(p, end);
  std::uint64_t mult = 1;
  if (unit == "K" || unit == "KiB") {
    mult = 1ULL << 10;
  } else if (unit == "M" || unit == "MiB") {
    mult = 1ULL << 20;
  } else if (unit == "G" || unit == "GiB") {
    mult = 1ULL << 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // Dividing the limit instead of multiplying n avoids overflow. For "G" the largest accepted
  // number is 2^50 / 2^30 = 1048576.
  if (n == 0 || n > (1ULL << 50) / mult) return std::nullopt;
  return n * mult;
}

}  // namespace quorvia::bench
