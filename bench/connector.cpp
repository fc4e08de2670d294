#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "bench/roles.hpp"
#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"

namespace quorvia::bench {

using tcp = asio::ip::tcp;

namespace {

const std::string kInstallation(32, 'c');
const std::string kCredential(64, 'e');

tavrel::Profile binding() {
  tavrel::Profile p;
  p.Pool = "pool01";
  p.Endpoint = std::string("https://") + settings::kPool01Host + ":9441";
  p.Instance = std::string(32, 'a');
  p.Site = std::string(32, 'b');
  p.Connector = kInstallation;
  p.Version = 1;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  p.ValidUntil = static_cast<double>(now.count() + 24 * 3600);
  p.Policy.Services = {{"web"}, true};
  return p;
}

// Stands in for the site network: the benchmark's devices listen on loopback, so the dial
// goes there directly, and only there.
asio::awaitable<Result<tavrel::ConnPtr>> dialLoopback(const Context& ctx, std::string address,
                                                      std::int64_t port, std::string protocol) {
  if (address != "127.0.0.1" || protocol != "tcp" || port < 1 || port > 65535) {
    co_return Error("benchmark dials only tcp to 127.0.0.1");
  }
  tcp::socket sock(ctx.executor());
  CancelOn cancel(ctx);
  auto [ec] = co_await sock.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)),
      cancel.bind(asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return Error(ec.message());
  co_return tavrel::ConnPtr(std::make_unique<TcpConn>(std::move(sock)));
}

}  // namespace

int runConnector(std::uint16_t relayPort) {
  asio::io_context io;
  tavrel::testing::setDialOverride(
      [relayPort](const std::string& host) -> std::optional<tcp::endpoint> {
        if (host != settings::kPool01Host) return std::nullopt;
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort);
      });
  const auto root = Context::background(io.get_executor());
  std::shared_ptr<tavrel::Session> session;
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await tavrel::connect(root, kInstallation, kCredential, nullptr, dialLoopback,
                                          nullptr, binding());
        if (!s.ok()) {
          say("fail " + s.err.message());
          status = 1;
          io.stop();
          co_return;
        }
        session = s.value;
        say(session->Active() ? "ok" : "fail the relay granted standby");
        co_await session->Done().wait();
        // Only the driver ends the connector; a session that ends by itself is a failure.
        say("fail pool session ended");
        status = 1;
        io.stop();
      },
      asio::detached);
  stopOnStdinEnd(io);
  io.run();
  if (session) session->Close();
  return status;
}

}  // namespace quorvia::bench
