#include "internal/base/tls_channel.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/trust_store.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia {
namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reads until `want` bytes arrived, or the channel fails.
asio::awaitable<std::string> readExactly(TlsChannel& tls, std::size_t want) {
  boost::beast::flat_buffer in;
  while (in.size() < want) {
    if (co_await tls.read(in)) break;
  }
  const auto data = in.data();
  co_return std::string(static_cast<const char*>(data.data()), data.size());
}

// A client channel and a server channel on loopback: the server echoes what the client sends,
// in more records than one read-ahead holds, so that both sides read in many pieces.
TEST(TlsChannelTest, AServerChannelAndAClientChannelCarryBytesBothWays) {
  // Trust comes from the test's authority alone, whatever the environment names.
  testing::ScopedEnv noCertFile("SSL_CERT_FILE", nullptr);
  testing::TestCA ca;
  auto serverTls = testing::TestCA::serverContext(ca.issue({"localhost"}));
  auto clientTls = tls::clientContext(
      [&ca](X509_STORE* store) { return tls::addCertificates(store, {ca.certDer()}); });
  ASSERT_TRUE(clientTls.ok());

  std::string payload(3 * CoalescingSocket::kReadAhead + 12345, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string echoed;
  bool serverSide = false;
  bool clientSide = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, s] = co_await acceptor.async_accept(tuple);
        if (aec) co_return;
        TlsChannel server(CoalescingSocket(std::move(s)), serverTls, TlsChannel::Side::server);
        if (!server.ok()) co_return;
        if (auto e = co_await server.handshake()) {
          ADD_FAILURE() << "server handshake: " << e.message();
          co_return;
        }
        serverSide = SSL_is_server(server.native_handle()) == 1;
        const auto got = co_await readExactly(server, payload.size());
        co_await server.write(got, tuple);
        // The client reads everything before it ends, so this read ends with the connection.
        boost::beast::flat_buffer rest;
        co_await server.read(rest);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TlsChannel client(CoalescingSocket(io.get_executor()), clientTls.value);
        auto [cec] = co_await client.transport().next_layer().async_connect(
            acceptor.local_endpoint(), tuple);
        if (cec || !client.ok() || !tls::expectServer(client.native_handle(), "localhost")) {
          co_return;
        }
        client.readAhead(4 * CoalescingSocket::kReadAhead);
        if (auto e = co_await client.handshake()) {
          ADD_FAILURE() << "client handshake: " << e.message();
          co_return;
        }
        clientSide = SSL_is_server(client.native_handle()) == 0;
        if (auto [wec] = co_await client.write(payload, tuple); wec) co_return;
        echoed = co_await readExactly(client, payload.size());
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));

  EXPECT_TRUE(serverSide);
  EXPECT_TRUE(clientSide);
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
}

}  // namespace
}  // namespace quorvia
