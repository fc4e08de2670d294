#pragma once

// What a pool session takes from its surroundings: the clocks it reads, the protocol's
// durations, the way to the relay and where its stream numbers begin. A default Seams is the
// production one; tests build their own and hand it to connect.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrel/session_clock.hpp"
#include "tavrel/stream_window.hpp"

namespace quorvia::tavrel {

// The endpoint to connect to for a relay host name instead of resolving the name, or nullopt to
// resolve it. TLS still uses the host name for SNI and certificate verification.
using RelayRoute = std::function<std::optional<asio::ip::tcp::endpoint>(const std::string& host)>;

struct Seams {
  Timing timing;
  // Shared, so that a test can shift the clocks of a session it started.
  std::shared_ptr<TimeSource> clock = std::make_shared<TimeSource>();
  // Empty: every relay host name is resolved.
  RelayRoute route;
  // The first stream the session opens is numbered sequenceBase + 1.
  std::uint64_t sequenceBase = 0;
  // The send buffer of the connection's socket in bytes, set once it is connected; 0 keeps the
  // system's. Tests shrink it from the session's first write on, to stand for a path whose
  // buffers are full.
  int sendBuffer = 0;
  // The stream window offered to the relay in the upgrade request; kStreamWindow or less offers
  // none, as a connector without the negotiated window.
  std::int64_t streamWindowOffer = kOfferedStreamWindow;
};

}  // namespace quorvia::tavrel
