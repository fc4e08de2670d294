/*
 * Starts a virtual X server as a child process and, as an ordinary client of it, finds, counts,
 * closes and photographs windows by title. Queries open a connection of their own and close it on
 * return, so what they share is the display name and one error handler for the whole process.
 * Searches walk the window tree down from the root. No window manager runs, so being in front is
 * worked out from stacking order and input focus, and a request to close goes straight to the
 * window. The covering window keeps its connection for as long as it lives, because the server
 * removes a client's windows when it disconnects.
 */
#include "tests/desktop/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/unique_fd.hpp"

namespace quorvia::testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// Windows come and go while a search walks the tree: a query about one that has just gone
// fails with BadWindow, which Xlib's own handler answers by ending the process. Here it only
// makes that query fail; every other error still goes to the handler before.
XErrorHandler previousHandler = nullptr;

int ignoreVanishedWindows(Display* d, XErrorEvent* e) {
  // Xlib ignores the returned value; returning at all is what lets the failed call report its
  // failure to the caller.
  if (e->error_code == BadWindow) return 0;
  return previousHandler != nullptr ? previousHandler(d, e) : 0;
}

DisplayPtr open(const std::string& name) {
  // The static makes this happen once however many connections are opened. A second installation
  // would get this same handler back as the previous one, and it would then call itself without
  // end on any other error.
  static const bool installed = [] {
    previousHandler = XSetErrorHandler(&ignoreVanishedWindows);
    return true;
  }();
  (void)installed;
  return {XOpenDisplay(name.c_str()), &XCloseDisplay};
}

std::string utf8Title(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The length counts 32-bit units, so up to 4096 bytes of title are read. A window without the
  // property still gives Success but no data, hence both checks.
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return {};
  }
  std::string title(reinterpret_cast<char*>(data), count);
  XFree(data);
  return title;
}

// The mapped window with this title, searched through the whole tree.
Window find(Display* d, Window w, const std::string& title) {
  XWindowAttributes attrs{};
  // The title alone is not enough: a window that has it but is not mapped, or lies in an unmapped
  // parent, is passed over and the search goes on below it.
  if (utf8Title(d, w) == title && XGetWindowAttributes(d, w, &attrs) &&
      attrs.map_state == IsViewable) {
    return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // A window that has just gone ends this branch with "not found", and the caller carries on with
  // its siblings.
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) found = find(d, children[i], title);
  // Xlib hands the list over to the caller, and it is null for a window without children.
  if (children != nullptr) XFree(children);
  return found;
}

Window findTitled(Display* d, const std::string& title) {
  return find(d, DefaultRootWindow(d), title);
}

// Applies the same test as find() but does not stop at a match: it adds up the window itself and
// everything below it, so a titled window inside another titled one counts as two.
int count(Display* d, Window w, const std::string& title) {
  XWindowAttributes attrs{};
  int n = utf8Title(d, w) == title && XGetWindowAttributes(d, w, &attrs) &&
                  attrs.map_state == IsViewable
              ? 1
              : 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int size = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &size)) return n;
  for (unsigned int i = 0; i < size; ++i) n += count(d, children[i], title);
  if (children != nullptr) XFree(children);
  return n;
}

// The child of the root that `w` lies in; 0 for the root itself or none.
Window topLevelOf(Display* d, Window w) {
  const Window rootWindow = DefaultRootWindow(d);
  // A tree is not deeper than this; the bound only keeps a broken answer from looping.
  for (int depth = 0; depth < 64 && w != 0 && w != rootWindow && w != PointerRoot; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    if (children != nullptr) XFree(children);
    // If the focus is in B, inside A, inside the root, the first round sees parent A and moves up,
    // and the second sees the root and returns A.
    if (parent == rootWindow) return w;
    w = parent;
  }
  return 0;
}

// `w`, a child of the root, is the top-most mapped one (the root lists its children from the
// bottom up) and holds the input focus.
bool isInFront(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // Zero has to be turned away here: with nothing mapped and no focus, both sides of the final
  // comparison would be 0 and a missing window would count as in front.
  if (w == 0 || !XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  Window top = 0;
  // The unsigned counter runs from n down to 1 and indexes i - 1, which avoids wrapping below zero
  // and skips the loop when there are no children.
  for (unsigned int i = n; i > 0 && top == 0; --i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, children[i - 1], &attrs) && attrs.map_state == IsViewable) {
      top = children[i - 1];
    }
  }
  if (children != nullptr) XFree(children);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus may be in a window nested inside `w`, so its top-level ancestor is compared and not
  // the focus window itself.
  return top == w && topLevelOf(d, focus) == w;
}

}  // namespace

XServer::XServer() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ChildSetup setup;
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // so servers running side by side do not collide. -noreset keeps it from resetting when the last
  // client leaves, which happens after almost any query here.
  setup.argv = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
  setup.env = currentEnvironment();
  setup.fds = {{3, writeEnd.get()}, {STDOUT_FILENO, -1}, {STDERR_FILENO, -1}};
  auto started = startChild(setup);
  // While this copy is open the pipe cannot reach its end, and a server that died early would be
  // noticed only when the poll times out.
  writeEnd.reset();
  if (!started.ok()) return;
  server_ = ChildProcess(started.value, SIGTERM);
  // The server writes its display number once it accepts connections.
  std::string number;
  pollfd p{readEnd.get(), POLLIN, 0};
  // Waits up to 10 seconds for each byte. "99" and a line feed give ":99"; a timeout or a closed
  // pipe before any digit leaves the display name empty.
  while (::poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (::read(readEnd.get(), &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  if (!number.empty()) display_ = ":" + number;
}

// Sends the message a window manager sends when the user closes a window. True means that it was
// sent; the app acts on it afterwards, so callers still wait for the app to end.
bool XServer::closeWindow(const std::string& title) const {
  auto d = open(display_);
  if (!d) return false;
  Window w = findTitled(d.get(), title);
  if (w == 0) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(d.get(), w, False, NoEventMask, &ev);
  XSync(d.get(), False);
  return true;
}

bool XServer::hasWindow(const std::string& title) const {
  auto d = open(display_);
  return d && findTitled(d.get(), title) != 0;
}

int XServer::countWindows(const std::string& title) const {
  auto d = open(display_);
  return d ? count(d.get(), DefaultRootWindow(d.get()), title) : 0;
}

bool XServer::inFront(const std::string& title) const {
  auto d = open(display_);
  return d && isInFront(d.get(), findTitled(d.get(), title));
}

// Polls every 50 ms. The deadline is checked first, so a limit of zero returns false without
// looking.
bool XServer::waitForWindow(const std::string& title, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hasWindow(title)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool XServer::screenshot(const std::string& path) const {
  ChildSetup setup;
  setup.argv = {"scrot", "--overwrite", path};
  setup.env = {"DISPLAY=" + display_};
  auto started = startChild(setup);
  if (!started.ok()) return false;
  auto end = reapChild(started.value, true);
  return end && end->status == 0;
}

// Takes the connection out of its owning pointer; from here on the destructor closes it.
CoveringWindow::CoveringWindow(const XServer& x) : display_(open(x.display()).release()) {
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0, 0,
                                BlackPixel(display_, screen));
  XMapRaised(display_, window_);
  XSync(display_, False);  // mapped at once: there is no window manager to ask
  // Comes after the sync because focus on a window that is not viewable is a BadMatch error, which
  // the handler above passes on instead of ignoring.
  XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

CoveringWindow::~CoveringWindow() {
  // Without a connection no window was made, so there is nothing to undo.
  if (display_ == nullptr) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool CoveringWindow::inFront() const {
  return display_ != nullptr && isInFront(display_, window_);
}

}  // namespace quorvia::testing
