#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvia {

// Resolves a host name and port with the system resolver, on a thread of its own that the
// lookup leaves behind when ctx ends first. A lookup the system never answers (a site network
// whose name server is gone) then holds up neither the caller nor the end of the process: the
// thread touches nothing but its own shared state, which it frees when it returns. An address
// literal resolves without a thread. Failures carry the resolver's text.
asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> lookupHost(const Context& ctx,
                                                                          std::string host,
                                                                          std::string port);

}  // namespace quorvia
