#pragma once

#include <cstddef>
#include <string_view>

namespace quorvia {

// Length of the run at the start of s of bytes that a JSON string holds as they are: printable
// ASCII other than the quote and the backslash. The run ends at the closing quote of a string
// without escapes, or at the first byte that needs the full reader. Data frames carry kilobytes
// of such text, so the scan goes 32 bytes at a time where the processor has AVX2.
std::size_t plainJsonPrefix(std::string_view s);

}  // namespace quorvia
