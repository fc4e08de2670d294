#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <type_traits>

// Network namespaces made by a test and removed on every way out: by the owning object, by a
// reaper process when the test process dies, and by a sweep of stale ones at the next start.
namespace quorvia::testsupport {

// Why namespace tests cannot run here (not root, no iproute2), or empty when they can.
std::string netnsUnavailableReason();

#define QUORVIA_REQUIRE_NETNS()                                                    \
  do {                                                                             \
    if (auto why = ::quorvia::testsupport::netnsUnavailableReason(); !why.empty()) \
      GTEST_SKIP() << why;                                                         \
  } while (false)

// Runs `ip <args>`; a failure is recorded as a test failure and returns false.
bool ip(const std::string& args);

class Netns {
 public:
  // `role` (a few letters) becomes part of the unique name.
  explicit Netns(const std::string& role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return fd_ >= 0; }

  // Runs `ip -n <name> <args>`.
  bool ip(const std::string& args) const;

  // Runs fn on a thread that lives in this namespace with its own view of /sys, and returns
  // its result. Sockets keep the namespace they were created in.
  template <class F>
  auto run(F&& fn) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::string failure;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        failure = enter();
        if (failure.empty()) fn();
      });
      t.join();
      if (!failure.empty()) ADD_FAILURE() << failure;
    } else {
      std::optional<R> out;
      std::thread t([&] {
        failure = enter();
        if (failure.empty()) out.emplace(fn());
      });
      t.join();
      if (!failure.empty()) {
        ADD_FAILURE() << failure;
        return R{};
      }
      return std::move(*out);
    }
  }

  // A new socket created inside this namespace (-1 on failure).
  int socket(int domain, int type) const;

 private:
  // Moves the calling thread into the namespace; empty on success.
  std::string enter() const;

  std::string name_;
  int fd_ = -1;
};

}  // namespace quorvia::testsupport
