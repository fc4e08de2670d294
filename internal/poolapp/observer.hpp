#pragma once

// What the controller shows, for a watcher outside it: the headless device service reports it
// to the service manager and the journal, where there is no page to show it.

#include <optional>
#include <string>

#include "tavrel/network.hpp"

namespace quorvia::poolapp {

// The pool session as the page would show it.
enum class SessionPhase { none, standby, active };

// Why the last session went, by kind.
enum class SessionEnd {
  none,       // no session has ended yet
  closed,     // the controller closed it; the reason says why
  lost,       // it ended by itself: its connection, its heartbeat or its grant ran out
  ruleBreak,  // the relay broke a rule of the pool protocol
};

// The controller's state as a watcher sees it. Holds nothing secret: no token, identity or
// credential.
struct View {
  std::string message;  // the user message, as the page shows it
  std::string state;    // the management state ("unpaired", "pending", "ready", ...)
  // The detected network once it was reported and the binding does not allow it yet.
  std::optional<tavrel::Network> reported;
  std::optional<tavrel::Network> approved;
  SessionPhase session = SessionPhase::none;
  SessionEnd ended = SessionEnd::none;
  std::string endReason;  // the text that goes with `ended`
  friend bool operator==(const View&, const View&) = default;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Called on the event-loop thread, from a stretch of the controller without suspension,
  // each time the view has changed. It must neither block nor call into the controller.
  virtual void Changed(const View& now) = 0;
};

}  // namespace quorvia::poolapp
