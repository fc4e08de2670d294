#include "tavrel/session_clock.hpp"

#include <atomic>

namespace quorvia::tavrel {
namespace {

const Timing kFixed{};
const Timing* active = &kFixed;
Timing replaced;

// Read by the event-loop thread, written by a test thread.
std::atomic<std::int64_t> monoShift{0};
std::atomic<std::int64_t> wallShift{0};

}  // namespace

Instant now() {
  auto mono = Clock::now();
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return Instant{mono + Clock::duration(monoShift.load()), wall + wallShift.load()};
}

const Timing& timing() {
  return *active;
}

namespace testing {

void shiftClock(Clock::duration mono, std::chrono::nanoseconds wall) {
  monoShift += mono.count();
  wallShift += wall.count();
}

void resetClock() {
  monoShift = 0;
  wallShift = 0;
}

ScopedTiming::ScopedTiming(const Timing& t) {
  replaced = t;
  active = &replaced;
}

ScopedTiming::~ScopedTiming() {
  active = &kFixed;
}

}  // namespace testing
}  // namespace quorvia::tavrel
