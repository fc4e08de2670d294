#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "bench/roles.hpp"
#include "tavrel/session.hpp"
#include "tests/support/pool_binding.hpp"

namespace quorvia::bench {

namespace {

const std::string kCredential(64, 'e');

}  // namespace

int runConnector(std::uint16_t relayPort) {
  asio::io_context io;
  tavrel::Seams seams;
  seams.route = testing::pool01At(relayPort);
  const auto root = Context::background(io.get_executor());
  tavrel::SessionPtr session;
  int status = 0;
  bool closing = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The benchmark's devices listen on loopback, so the site network is loopback too.
        auto s = co_await tavrel::connect(
            root, testing::kPoolInstallation, kCredential, nullptr, testing::dialLoopback, nullptr,
            testing::poolBinding("pool01", std::chrono::hours(24)), seams);
        if (!s.ok()) {
          say("fail " + s.err.message());
          status = 1;
          io.stop();
          co_return;
        }
        session = std::move(s.value);
        say(session->Active() ? "ok" : "fail the relay granted standby");
        co_await session->Done().wait();
        if (closing) co_return;
        // Only the driver ends the connector; a session that ends by itself is a failure.
        say("fail pool session ended");
        status = 1;
        io.stop();
      },
      asio::detached);
  stopOnStdinEnd(io);
  io.run();
  // Dropping the session closes it; a few more turns of the loop let its tasks end and free it.
  closing = true;
  session.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  return status;
}

}  // namespace quorvia::bench
