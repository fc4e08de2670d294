#pragma once

// What the session tests share: the installation's binding they connect with, and the dialer
// of the site network, which reaches loopback only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"

namespace quorvia::tavrel::session_test {

inline const std::string kInstallation(32, 'c');
inline const std::string kSite(32, 'b');

// The binding to pool01 (the default) or pool02, valid for another hour.
inline Profile binding(const std::string& pool = "pool01") {
  Profile p;
  p.Pool = pool;
  p.Endpoint = pool == "pool01" ? std::string("https://") + settings::kPool01Host + ":9441"
                                : std::string("https://") + settings::kPool02Host + ":9442";
  p.Instance = std::string(32, 'a');
  p.Site = kSite;
  p.Connector = kInstallation;
  p.Version = 4;
  p.ValidUntil = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) +
                 3600;
  p.Policy.Services = {{"web"}, true};
  return p;
}

inline std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Dials TCP or UDP on loopback only, as the site network would.
inline asio::awaitable<Result<ConnPtr>> dialLoopback(const Context& ctx, std::string address,
                                                     std::int64_t port, std::string protocol) {
  if (address != "127.0.0.1") co_return Error("not loopback");
  const auto p = static_cast<std::uint16_t>(port);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  CancelOn cancel(ctx);
  if (protocol == "udp") {
    asio::ip::udp::socket s(ctx.executor());
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.connect({loopback, p}, ec);
    if (ec) co_return Error(ec.message());
    co_return ConnPtr(std::make_unique<UdpConn>(std::move(s)));
  }
  asio::ip::tcp::socket s(ctx.executor());
  auto [ec] =
      co_await s.async_connect({loopback, p}, cancel.bind(asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return Error(ec.message());
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

}  // namespace quorvia::tavrel::session_test
