#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// What the shell does with the launch line when it reaches the main thread.
enum class LineAction {
  load,    // the line is the page's address: load it
  fail,    // a start-up failure
  ignore,  // the app is quitting
};

struct LineDecision {
  LineAction action = LineAction::fail;
  std::optional<boost::urls::url> page;  // set for load
};

// The part of the start-up that quitting changes. Stopping the connector waits for it to end,
// and on macOS that wait runs the main loop: a launch line queued before (an empty one, as the
// connector's output closes when it ends) would be checked there and its rejection shown as the
// start-up alert while the app quits. From `quit` on, a launch line is ignored and no failure
// is reported.
class Startup {
 public:
  void quit() { quitting_ = true; }
  bool reportsFailures() const { return !quitting_; }
  LineDecision launchLine(std::string_view line) const;

 private:
  bool quitting_ = false;
};

}  // namespace quorvia::desktop
