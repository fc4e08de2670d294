#pragma once

#include <cstddef>
#include <string>

namespace quorvia::desktop {

// Collects the connector's first line of output one byte at a time. The shell reads single
// bytes so that it never takes more than the first line out of the pipe: whatever the child
// writes afterwards stays unread. At most `kLimit` bytes are kept; a longer first line is cut
// there and checked as it is.
class LaunchLineReader {
 public:
  static constexpr std::size_t kLimit = 2048;

  // False once a line feed has arrived or the buffer is full: read no further byte.
  bool wantsMore() const;
  void add(char byte);

  // The line to check: the buffer as UTF-8, split at line feeds, first non-empty piece. Empty
  // when the bytes are not UTF-8 or hold no such piece (end of output before anything).
  std::string line() const;

 private:
  std::string buffer_;
};

}  // namespace quorvia::desktop
