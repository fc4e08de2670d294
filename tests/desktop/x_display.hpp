#pragma once

#include <chrono>
#include <string>

#include "tests/support/process.hpp"

namespace quorvia::testing {

// A virtual X display (Xvfb) for one test, stopped with the object. The server picks a free
// display number itself.
class XServer {
 public:
  XServer();

  bool running() const { return server_.pid() > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

  // Asks the top-level window with this title to close, as a window manager's close button
  // does (WM_DELETE_WINDOW). False when no such window exists.
  bool closeWindow(const std::string& title) const;
  bool hasWindow(const std::string& title) const;
  // Waits at most `limit` for a window with this title to be mapped.
  bool waitForWindow(const std::string& title, std::chrono::milliseconds limit) const;
  // A PNG of the whole screen.
  bool screenshot(const std::string& path) const;

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace quorvia::testing
