#include "cmd/quorvia-connect/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvia::connect {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void fatal(std::string_view text) {
  // One buffer, so the line reaches standard error in one piece where the system allows.
  std::string line(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
  ::_exit(1);
}

}  // namespace quorvia::connect
