#include "internal/base/name_lookup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

using namespace std::chrono_literals;

namespace quorvia {
namespace {

using Endpoints = asio::ip::tcp::resolver::results_type;

// Runs one lookup on a fresh loop; nullopt when it did not finish within 5 s.
std::optional<Result<Endpoints>> lookupOnce(const std::string& host, const std::string& port,
                                            Clock::duration bound = 5s) {
  std::optional<Result<Endpoints>> out;
  asio::io_context io;
  auto ctx = Context::background(io.get_executor()).withTimeout(bound);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await lookupHost(ctx, host, port);
        ctx.cancel();
      },
      asio::detached);
  io.run_for(5s);
  return out;
}

TEST(NameLookup, ResolvesNamesAndLiteralsAndReportsWhatTheResolverRefuses) {
  struct Case {
    const char* host;
    const char* port;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", "8443", true},  // from the hosts file, on a thread
      {"127.0.0.1", "443", true},   // an address literal, without one
      {"::1", "443", true},
      {"127.0.0.1", "no-such-service-quorvia", false},  // the services file, no network
      {"localhost", "99999", false},                    // the system resolver would wrap it round
      {"127.0.0.1", "65536", false},                    // so would the literal's endpoint
      {"127.0.0.1", "184467440737095516160", false},    // past any integer type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    auto r = lookupOnce(c.host, c.port);
    ASSERT_TRUE(r.has_value());
    if (!c.ok) {
      EXPECT_FALSE(r->ok());
      EXPECT_FALSE(r->err.message().empty());
      continue;
    }
    ASSERT_TRUE(r->ok()) << r->err.message();
    ASSERT_FALSE(r->value.empty());
    for (const auto& entry : r->value) {
      EXPECT_TRUE(entry.endpoint().address().is_loopback()) << entry.endpoint();
      EXPECT_EQ(std::to_string(entry.endpoint().port()), c.port);
      EXPECT_EQ(entry.host_name(), c.host);
    }
  }
}

// A name server that takes queries and never answers holds the system resolver for many
// seconds. The caller must get its context's error when that ends, and the event loop must end
// at once after it, without waiting for the resolver: shutting down mid-lookup depends on it.
TEST(NameLookup, ASilentNameServerHoldsUpNeitherTheCallerNorTheLoopsEnd) {
  QUORVIA_REQUIRE_NETNS();
  testsupport::Netns ns("dns");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip("link set lo up"));
  testing::TempDir dir;
  const std::string conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";

  struct Outcome {
    std::string failure;
    std::optional<Result<Endpoints>> result;
    Clock::duration lookup{};
    Clock::duration loopEnd{};
    bool queried = false;
  };
  const Outcome o = ns.run([&] {
    Outcome out;
    // The thread's own mount table: the bind mount is seen by it and the threads it starts.
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      out.failure = std::string("bind mount: ") + std::strerror(errno);
      return out;
    }
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      out.failure = std::string("bind :53: ") + std::strerror(errno);
      ::close(server);
      return out;
    }
    const auto t0 = Clock::now();
    {
      asio::io_context io;
      auto ctx = Context::background(io.get_executor()).withTimeout(300ms);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            out.result = co_await lookupHost(ctx, "relay.quorvia.test", "443");
          },
          asio::detached);
      io.run_for(5s);
      out.lookup = Clock::now() - t0;
    }
    out.loopEnd = Clock::now() - t0;
    pollfd p{server, POLLIN, 0};
    out.queried = ::poll(&p, 1, 0) == 1;
    ::close(server);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
    return out;
  });
  ASSERT_EQ(o.failure, "");
  EXPECT_TRUE(o.queried) << "the lookup never reached the silent name server";
  ASSERT_TRUE(o.result.has_value()) << "the lookup outlived its context";
  ASSERT_NE(o.result->err.contextEnded(), nullptr) << o.result->err.message();
  EXPECT_TRUE(o.result->err.contextEnded()->deadline);
  EXPECT_GE(o.lookup, 300ms);
  EXPECT_LT(o.lookup, 1s);
  EXPECT_LT(o.loopEnd, 1s) << "the event loop's end waited for the resolver";
}

}  // namespace
}  // namespace quorvia
