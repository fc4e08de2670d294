#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/context.hpp"

// The session's view of time: both clocks read together, and the fixed durations of the pool
// protocol. Tests reach both through the seams in namespace testing, never through settings.
namespace quorvia::tavrel {

using namespace std::chrono_literals;

// One reading of both clocks.
struct Instant {
  Clock::time_point mono;  // monotonic
  std::int64_t wall = 0;   // wall clock, nanoseconds since 1970-01-01 UTC
};

// Reads the monotonic and the wall clock together.
Instant now();

// The protocol's durations. The values are fixed; only tests replace them, to avoid waiting.
struct Timing {
  Clock::duration handshake = 8s;    // whole opening handshake of the WebSocket
  Clock::duration roleAnswer = 8s;   // a heartbeat's wait for its role frame
  Clock::duration heartbeat = 5s;    // heartbeat period
  Clock::duration write = 10s;       // one message write
  Clock::duration watchdog = 100ms;  // validity test period
  Clock::duration openReady = 8s;    // Open's wait for "ready"
  Clock::duration creditWait = 30s;  // Write's wait for credit
  Clock::duration acceptDial = 5s;   // a stream callback's context
};

// The durations in force: the fixed ones unless a test replaced them.
const Timing& timing();

namespace testing {

// Shifts later readings of now(): the monotonic reading by `mono`, the wall reading by `wall`
// (both added to the real clocks). Shifts add up; resetClock returns to the real clocks.
void shiftClock(Clock::duration mono, std::chrono::nanoseconds wall);
void resetClock();

// Replaces the durations until the guard goes out of scope.
class ScopedTiming {
 public:
  explicit ScopedTiming(const Timing& t);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;
};

}  // namespace testing
}  // namespace quorvia::tavrel
