#pragma once

#include <string_view>

namespace quorvia::connect {

// Writes all of `data` to the descriptor, resuming after interrupts and short writes.
bool writeAll(int fd, std::string_view data);

// Writes `text` and a line feed to standard error and ends the process at once with status 1.
// No destructor and no exit handler runs on the way out.
[[noreturn]] void fatal(std::string_view text);

}  // namespace quorvia::connect
