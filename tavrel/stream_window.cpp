#include "tavrel/stream_window.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace quorvia::tavrel {

std::string streamWindowOfferLine(std::int64_t window) {
  if (window <= kStreamWindow) return {};
  return std::string(kStreamWindowHeader) + ": " + std::to_string(window) + "\r\n";
}

std::optional<std::int64_t> agreedStreamWindow(std::optional<std::string_view> answer,
                                               std::int64_t offered) {
  if (!answer || offered <= kStreamWindow) return std::nullopt;
  const std::string_view text = *answer;
  // Plain digits only: from_chars alone would take a sign, and leading zeros make two texts
  // for one value.
  if (text.empty() || text.size() > 9 || text.front() == '0' ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value <= kStreamWindow || value > offered) return std::nullopt;
  return value;
}

std::int64_t WindowBudget::take(std::int64_t want) {
  const std::int64_t got = std::clamp<std::int64_t>(want, 0, left_);
  left_ -= got;
  return got;
}

bool ReceiveWindow::arrived(std::int64_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  return true;
}

std::int64_t ReceiveWindow::consumed(std::int64_t n, bool caughtUp, Clock::time_point now,
                                     Clock::duration roundTrip, WindowBudget& budget) {
  if (max_ <= kStreamWindow) {
    credit_ += n;
    return n;
  }
  unacked_ += n;
  epochBytes_ += n;
  const std::int64_t growth = caughtUp ? grow(now, roundTrip, budget) : 0;
  if (growth == 0 && unacked_ < size_ / 8) return 0;
  const std::int64_t grant = std::exchange(unacked_, 0) + growth;
  credit_ += grant;
  return grant;
}

// At most once per round trip: doubles the window when the reader took at least half a window
// per round trip since the last look, as far as the agreed maximum and the budget allow. Only a
// reader that has caught up looks: while chunks wait unread, the reader sets the pace, and a
// larger window would only queue more.
std::int64_t ReceiveWindow::grow(Clock::time_point now, Clock::duration roundTrip,
                                 WindowBudget& budget) {
  if (!epochStart_) {
    epochStart_ = now;
    epochBytes_ = 0;
    return widen(std::min(kFirstGrownWindow, max_) - size_, budget);
  }
  const auto elapsed = now - *epochStart_;
  if (elapsed < roundTrip) return 0;
  // Bytes per round trip at the rate of this epoch, against half the window.
  const bool windowBound =
      static_cast<double>(epochBytes_) * static_cast<double>(roundTrip.count()) >=
      static_cast<double>(size_ / 2) * static_cast<double>(elapsed.count());
  epochStart_ = now;
  epochBytes_ = 0;
  if (!windowBound || size_ >= max_) return 0;
  return widen(std::min(size_, max_ - size_), budget);
}

std::int64_t ReceiveWindow::widen(std::int64_t by, WindowBudget& budget) {
  const std::int64_t got = budget.take(by);
  size_ += got;
  borrowed_ += got;
  return got;
}

void ReceiveWindow::release(WindowBudget& budget) {
  budget.give(std::exchange(borrowed_, 0));
}

}  // namespace quorvia::tavrel
