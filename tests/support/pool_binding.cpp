/*
 * Builds a pool profile with fixed test values, opens TCP or UDP connections to loopback, and maps
 * pool01's host name to a local port. The profile names the configured hosts, and only the route
 * turns one of them into a loopback address.
 */
#include "tests/support/pool_binding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"

namespace quorvia::testing {

tavrel::Profile poolBinding(const std::string& pool, std::chrono::seconds validFor) {
  tavrel::Profile p;
  p.Pool = pool;
  // Any name other than "pool01" gets the second host and port 9442, while Pool keeps the name as
  // given.
  p.Endpoint = pool == "pool01" ? std::string("https://") + settings::kPool01Host + ":9441"
                                : std::string("https://") + settings::kPool02Host + ":9442";
  p.Instance = std::string(32, 'a');
  p.Site = kPoolSite;
  p.Connector = kPoolInstallation;
  p.Version = 4;
  // Whole seconds since the Unix epoch: the default of one hour gives now plus 3600, and a
  // negative validFor gives a binding that has already expired.
  p.ValidUntil =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() + validFor)
                              .count());
  p.Policy.Services = {{"web"}, true};
  return p;
}

boost::asio::awaitable<Result<tavrel::ConnPtr>> dialLoopback(const Context& ctx,
                                                             std::string address, std::int64_t port,
                                                             std::string protocol) {
  namespace asio = boost::asio;
  // The text is compared, not resolved, so "localhost" is refused as well.
  if (address != "127.0.0.1") co_return Error("not loopback");
  const auto p = static_cast<std::uint16_t>(port);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  CancelOn cancel(ctx);
  if (protocol == "udp") {
    asio::ip::udp::socket s(ctx.executor());
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    // Connecting a UDP socket only fixes its peer and sends nothing, so this succeeds even when
    // nobody listens on the port.
    if (!ec) s.connect({loopback, p}, ec);
    if (ec) co_return Error(ec.message());
    co_return tavrel::ConnPtr(std::make_unique<UdpConn>(std::move(s)));
  }
  asio::ip::tcp::socket s(ctx.executor());
  auto [ec] =
      co_await s.async_connect({loopback, p}, cancel.bind(asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return Error(ec.message());
  co_return tavrel::ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

tavrel::RelayRoute pool01At(std::uint16_t port) {
  namespace asio = boost::asio;
  // The port is captured by value, so the route stays valid after this function returns.
  return [port](const std::string& host) -> std::optional<asio::ip::tcp::endpoint> {
    if (host != settings::kPool01Host) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  };
}

}  // namespace quorvia::testing
