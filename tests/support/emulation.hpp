#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace quorvia::testing {

// The emulator a cross build's tests run in (CMake's cross-compiling emulator), empty when
// they run natively.
inline constexpr std::string_view kEmulator = QUORVIA_TEST_EMULATOR;

// For a test that races real timers against each other a few milliseconds apart: emulated
// code runs several times slower, so there every such time is stretched by the same factor,
// which keeps their order and the test's assertions.
inline constexpr int kEmulatedSlowdown = 10;

template <class Rep, class Period>
constexpr auto scaledForEmulation(std::chrono::duration<Rep, Period> d) {
  return kEmulator.empty() ? d : d * kEmulatedSlowdown;
}

}  // namespace quorvia::testing

// Skips the test under user-mode emulation; `what` names the kernel interface it lacks.
#define QUORVIA_SKIP_UNDER_EMULATION(what)                                                  \
  do {                                                                                      \
    if (!::quorvia::testing::kEmulator.empty())                                             \
      GTEST_SKIP() << "cannot run under " << ::quorvia::testing::kEmulator << ": " << what; \
  } while (false)
