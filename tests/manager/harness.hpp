#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "internal/base/context.hpp"
#include "tests/support/identity.hpp"
#include "tests/support/management_double.hpp"

namespace quorvia::testing {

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

// The names the management client tests share.
namespace quorvia::tavrel::manager_test {

using quorvia::testing::Answer;
using quorvia::testing::kTestIdentity;
using quorvia::testing::ManagementDouble;
using quorvia::testing::runClient;

}  // namespace quorvia::tavrel::manager_test
