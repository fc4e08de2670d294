#pragma once

#include <chrono>
#include <string>

#include "tests/support/process.hpp"

struct _XDisplay;  // Xlib's Display, without Xlib's macros in every test that includes this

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
  // How many mapped windows have this title.
  int countWindows(const std::string& title) const;
  // The window with this title is the top-most mapped top-level window and has the input focus:
  // what bringing it to the front does on a display without a window manager.
  bool inFront(const std::string& title) const;
  // Waits at most `limit` for a window with this title to be mapped.
  bool waitForWindow(const std::string& title, std::chrono::milliseconds limit) const;
  // A PNG of the whole screen.
  bool screenshot(const std::string& path) const;

 private:
  ChildProcess server_;
  std::string display_;
};

// A window of the test's own that covers the whole screen and takes the input focus, so that
// bringing another window to the front can be seen. It goes with the object.
class CoveringWindow {
 public:
  explicit CoveringWindow(const XServer& x);
  ~CoveringWindow();
  CoveringWindow(const CoveringWindow&) = delete;
  CoveringWindow& operator=(const CoveringWindow&) = delete;

  // True while it is the top-most window and has the focus.
  bool inFront() const;

 private:
  ::_XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace quorvia::testing
