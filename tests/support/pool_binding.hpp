#pragma once

// A connector's side of a pool session as the tests, the soak program and the benchmark set it
// up: the installation's binding to a pool and a dialer that reaches loopback only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "tavrel/session.hpp"

namespace quorvia::testing {

inline const std::string kPoolInstallation(32, 'c');
inline const std::string kPoolSite(32, 'b');

// The binding of kPoolInstallation to pool01 or pool02 at their real host names, valid for
// `validFor` from now.
tavrel::Profile poolBinding(const std::string& pool = "pool01",
                            std::chrono::seconds validFor = std::chrono::hours(1));

// Dials TCP or UDP on 127.0.0.1 only, as the site network would; any other address fails.
boost::asio::awaitable<Result<tavrel::ConnPtr>> dialLoopback(const Context& ctx,
                                                             std::string address, std::int64_t port,
                                                             std::string protocol);

// The relay route that sends pool01's host to 127.0.0.1:port and resolves every other host,
// which the real pool names leave unreachable.
tavrel::RelayRoute pool01At(std::uint16_t port);

}  // namespace quorvia::testing
