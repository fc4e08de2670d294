#pragma once

// Flow control of one stream direction as its receiver sees it, and the negotiation of a
// larger window for a whole session.
//
// Without the negotiated window every direction has a fixed 65536-byte window and every read
// gives the relay exactly its size back. When the relay confirms the connector's offer in its
// upgrade answer, a receiver may grow its window up to the agreed maximum and return credit
// in batches: the window doubles while the reader keeps up and the stream moves at least half
// a window per round trip, which is the sign that the window, not the path or the reader,
// limits it. Growth comes out of a budget shared by all streams of the session, so that what
// a relay may make the connector hold stays bounded however many streams are busy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"

namespace quorvia::tavrel {

// The fixed window of the protocol, and every direction's window at the start.
inline constexpr std::int64_t kStreamWindow = 65536;
// The largest window a peer may offer.
inline constexpr std::int64_t kMaxStreamWindowOffer = 16 * 1024 * 1024;
// What the connector offers: enough for one stream to fill about 80 MB/s at 50 ms.
inline constexpr std::int64_t kOfferedStreamWindow = 4 * 1024 * 1024;
// Under the negotiated window a stream's receive window goes this far with its first data:
// with the fixed window's credit after every chunk, credit frames cost as much as the data on
// loopback, and on any link the fixed window is the first limit.
inline constexpr std::int64_t kFirstGrownWindow = 4 * kStreamWindow;
// The receive windows of all streams of one session together: the 32 streams' fixed windows
// and what they may grow by.
inline constexpr std::int64_t kSessionReceiveBudget = 16 * 1024 * 1024;
// The header of the upgrade request that offers a window, and of the answer that agrees one.
inline constexpr std::string_view kStreamWindowHeader = "Tavrel-Stream-Window";

// The header line of an offer of `window` bytes, with its CRLF; empty for no offer.
std::string streamWindowOfferLine(std::int64_t window);
// The agreed window from the relay's answer header, or nullopt when the answer does not agree
// one: absent, not a plain decimal, or outside (kStreamWindow, offered].
std::optional<std::int64_t> agreedStreamWindow(std::optional<std::string_view> answer,
                                               std::int64_t offered);

// What streams may grow their windows by, shared by the streams of one session.
class WindowBudget {
 public:
  explicit WindowBudget(std::int64_t bytes) : left_(bytes) {}
  // Up to `want` bytes of growth; what was granted is the caller's until it gives it back.
  std::int64_t take(std::int64_t want);
  void give(std::int64_t bytes) { left_ += bytes; }
  std::int64_t left() const { return left_; }

 private:
  std::int64_t left_;
};

// The receiving side of one stream direction.
class ReceiveWindow {
 public:
  // `max` is the session's agreed window; kStreamWindow keeps the fixed rules.
  explicit ReceiveWindow(std::int64_t max) : max_(max) {}

  std::int64_t size() const { return size_; }
  // Bytes the sender may still send.
  std::int64_t credit() const { return credit_; }
  // Received chunks that may wait unread: a full window of 1024-byte chunks and the end marker.
  std::size_t queueCapacity() const { return static_cast<std::size_t>(size_ / 1024 + 1); }

  // A chunk of n bytes arrived; false when it exceeds the sender's credit.
  bool arrived(std::int64_t n);
  // The reader took n bytes at `now`; `caughtUp` when nothing else waits unread. The window
  // grows at most once per `roundTrip`. Returns the credit to give back now, 0 for none yet.
  std::int64_t consumed(std::int64_t n, bool caughtUp, Clock::time_point now,
                        Clock::duration roundTrip, WindowBudget& budget);
  // Gives the window's growth back to the budget; the window keeps working at its size.
  void release(WindowBudget& budget);

 private:
  std::int64_t grow(Clock::time_point now, Clock::duration roundTrip, WindowBudget& budget);
  // Widens the window by up to `by`, as far as the budget allows; returns the growth.
  std::int64_t widen(std::int64_t by, WindowBudget& budget);

  const std::int64_t max_;
  std::int64_t size_ = kStreamWindow;
  std::int64_t credit_ = kStreamWindow;
  std::int64_t unacked_ = 0;   // consumed, not yet given back
  std::int64_t borrowed_ = 0;  // growth taken from the budget and not yet given back
  std::optional<Clock::time_point> epochStart_;
  std::int64_t epochBytes_ = 0;
};

}  // namespace quorvia::tavrel
