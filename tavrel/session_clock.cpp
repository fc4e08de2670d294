/*
 * Pairs a monotonic and a wall reading, each moved by its own adjustable offset.
 */
#include "tavrel/session_clock.hpp"

namespace quorvia::tavrel {

Instant TimeSource::now() const {
  auto mono = Clock::now();
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return Instant{mono + Clock::duration(mono_.load()), wall + wall_.load()};
}

void TimeSource::shift(Clock::duration mono, std::chrono::nanoseconds wall) {
  // Shifts accumulate: 5 s followed by -2 s leaves later readings 3 s ahead.
  mono_ += mono.count();
  wall_ += wall.count();
}

}  // namespace quorvia::tavrel
