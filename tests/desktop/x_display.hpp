#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quorvia::testing {

// A virtual X display (Xvfb) for one test, stopped with the object. The server picks a free
// display number itself.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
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
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quorvia::testing
