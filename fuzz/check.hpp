#pragma once

// What every fuzz target shares: a check that stops the run with a message when a property
// fails. It does not depend on NDEBUG, so it holds in every build type.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvia::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace quorvia::fuzz

#define FUZZ_CHECK(cond)                                           \
  do {                                                             \
    if (!(cond)) ::quorvia::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (false)
