#pragma once

#include <string>

#include "tests/support/process.hpp"

namespace quorvia::testing {

// A D-Bus session bus of one test's own, stopped with the object, so that the app under test
// never meets the user's real bus. It starts no services: only the programs the test starts
// are on it.
class SessionBus {
 public:
  SessionBus();

  bool running() const { return daemon_.pid() > 0 && !address_.empty(); }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;  // its configuration and its socket
  ChildProcess daemon_;
  std::string address_;
};

}  // namespace quorvia::testing
