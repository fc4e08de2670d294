#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/base/context.hpp"

// The session's view of time: both clocks read together, and the fixed durations of the pool
// protocol.
namespace quorvia::tavrel {

using namespace std::chrono_literals;

// One reading of both clocks.
struct Instant {
  Clock::time_point mono;  // monotonic
  std::int64_t wall = 0;   // wall clock, nanoseconds since 1970-01-01 UTC
};

// The protocol's durations. The defaults are the fixed values; tests pass shorter ones.
struct Timing {
  Clock::duration handshake = 8s;    // whole opening handshake of the WebSocket
  Clock::duration roleAnswer = 8s;   // a heartbeat's wait for its role frame
  Clock::duration heartbeat = 5s;    // heartbeat period
  Clock::duration write = 10s;       // one message write
  Clock::duration watchdog = 100ms;  // validity test period
  Clock::duration openReady = 8s;    // Open's wait for "ready"
  Clock::duration creditWait = 30s;  // Write's wait for credit
  Clock::duration acceptDial = 5s;   // a stream callback's context
  // The shortest round trip a negotiated stream window paces its growth by: below it, timer
  // and scheduling noise would pass for the path.
  Clock::duration windowRoundTrip = 1ms;
};

// The clocks a session reads: the real monotonic and wall clocks, each plus an offset that
// starts at zero. Moving the offsets lets a test put a live session's clocks forward or back
// without waiting; it may do so from its own thread while the session reads on the event loop.
class TimeSource {
 public:
  // Reads the monotonic and the wall clock together.
  Instant now() const;
  // Adds `mono` and `wall` to the offsets of later readings.
  void shift(Clock::duration mono, std::chrono::nanoseconds wall);

 private:
  std::atomic<std::int64_t> mono_{0};
  std::atomic<std::int64_t> wall_{0};
};

}  // namespace quorvia::tavrel
