#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "internal/base/context.hpp"
#include "tavrel/identity.hpp"

namespace quorvia::testing {

inline const tavrel::Identity kTestIdentity{
    "0123456789abcdef0123456789abcdef",
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};

// Runs one client operation on a fresh event loop in the calling thread and returns its result.
// `op` receives a context that lives until the loop has finished, so it may be held by reference.
template <class Op>
auto runClient(Op op) {
  asio::io_context ioc;
  Context ctx = Context::background(ioc.get_executor());
  using Awaitable = decltype(op(ctx));
  std::optional<typename Awaitable::value_type> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, op(ctx), [&](std::exception_ptr e, auto value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace quorvia::testing
