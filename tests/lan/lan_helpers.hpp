#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "internal/base/context.hpp"
#include "tavrel/network.hpp"
#include "tests/support/event_loop.hpp"
#include "tests/support/netns.hpp"

namespace quorvia::lantest {

// Every socket() call made from this test program, the library under test included.
extern std::atomic<int> socketsCreated;

// Runs the coroutine made by make(io) on a fresh event loop on the calling thread until it
// finishes or the limit passes.
template <class Make>
void runTask(Make&& make, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto out = quorvia::testing::runTask(std::forward<Make>(make), limit);
  EXPECT_TRUE(out.finished) << "the task did not finish within " << limit.count() << " s";
  if (out.failure) std::rethrow_exception(out.failure);
}

// Joins two namespaces with a veth pair and brings both ends up.
void link(const testsupport::Netns& a, const std::string& aName, const testsupport::Netns& b,
          const std::string& bName);

// Bytes from small integers (no initializer lists: they break inside coroutines on GCC 12).
template <class... Ints>
std::vector<std::byte> octets(Ints... values) {
  return {static_cast<std::byte>(values)...};
}
std::vector<std::byte> bytes(const std::string& text);

}  // namespace quorvia::lantest

namespace quorvia::tavrel {
void PrintTo(const Network& n, std::ostream* os);
}
