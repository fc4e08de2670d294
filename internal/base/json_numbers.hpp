#pragma once

#include <string>
#include <version>

// Reading a JSON number into a double, two ways. Apple's libc++ has no std::from_chars for
// double, so there the C library's strtod reads it, under the C locale; elsewhere the standard
// library's from_chars, about five times faster, does. Both accept the same texts and round
// every one correctly, so they give the same double; the tests hold them to that.
#if defined(__cpp_lib_to_chars) && !defined(__APPLE__)
#define QUORVIA_DOUBLE_FROM_CHARS 1
#else
#define QUORVIA_DOUBLE_FROM_CHARS 0
#endif

namespace quorvia::json::numbers {

// Each gives false for text that is not a number, or whose value a double cannot hold (beyond
// the largest double, or so small it would round to zero).
bool readWithStrtod(const std::string& text, double& out);
#if QUORVIA_DOUBLE_FROM_CHARS
bool readWithFromChars(const std::string& text, double& out);
#endif

// The one the JSON reader uses.
inline bool read(const std::string& text, double& out) {
#if QUORVIA_DOUBLE_FROM_CHARS
  return readWithFromChars(text, out);
#else
  return readWithStrtod(text, out);
#endif
}

}  // namespace quorvia::json::numbers
