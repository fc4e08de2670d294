#pragma once

// The local control server of interactive mode: its limits, and the bridge from the HTTP server
// to the controller's request handler.

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/httpd/server.hpp"
#include "internal/poolapp/app.hpp"

namespace quorvia::connect {

inline constexpr std::chrono::seconds kShutdownLimit{3};
// The page and the desktop window need a handful of connections; at most an eighth of the
// process's descriptors (connectionLimit).
inline constexpr std::size_t kControlConnections = 64;

// Header 5 s (from the accept on for a new connection), whole request 10 s, response 15 s,
// idle 30 s, header at most 8192 bytes, at most kControlConnections connections.
httpd::Limits controlLimits();

// The request target split into the decoded path and the raw query; a target that cannot be
// decoded is an error.
struct Target {
  std::string path;
  std::string query;
};
Result<Target> splitTarget(std::string_view target);

// The request as the controller sees it. `req` must outlive the returned body reader.
Result<poolapp::Request> toAppRequest(const httpd::Request& req);

// Hands every request to the controller; a target that cannot be decoded is answered with 400
// before it reaches the controller.
httpd::Handler controlHandler(std::shared_ptr<poolapp::App> app);

// Starts the instance UI proxy for the controller.
poolapp::ProxyFactory instanceProxies();

}  // namespace quorvia::connect
