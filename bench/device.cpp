#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "bench/roles.hpp"
#include "bench/transfer.hpp"

namespace quorvia::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBuffer = 256 * 1024;
// What a peer may still send after its transfer before the device stops listening to it.
constexpr std::size_t kDrainLimit = 1 << 20;

// Waits for the peer to end its side after ours has ended, so that the peer sees every byte
// before the connection goes.
asio::awaitable<void> finish(tcp::socket& s, std::vector<std::byte>& buf) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    drained += n;
  }
  s.close(ignored);
}

asio::awaitable<void> receive(tcp::socket& s, const Header& h, std::vector<std::byte>& buf) {
  Checker check(h.seed, h.bytes);
  while (check.received() < h.bytes && !check.failed()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), h.bytes - check.received()));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), tuple);
    if (ec) break;
    check.feed(std::span(buf.data(), n));
  }
  Receipt r;
  r.ok = check.complete() ? 1 : 0;
  r.received = check.received();
  auto bytes = toBytes(r);
  co_await asio::async_write(s, asio::buffer(bytes), tuple);
}

asio::awaitable<void> send(tcp::socket& s, const Header& h, std::vector<std::byte>& buf) {
  Producer p({}, h.seed, h.bytes);
  while (p.left() > 0) {
    const auto n = p.fill(buf);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    if (ec) co_return;
  }
}

// Answers each request as soon as it is whole; a request off the pattern ends the connection,
// and the client sees a fault instead of a time.
asio::awaitable<void> answer(tcp::socket& s, const Header& h) {
  if (h.bytes % kRequestSize != 0) co_return;
  // Small answers leave at once instead of waiting for the peer's acknowledgement.
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  Checker check(h.seed, h.bytes);
  Producer reply({}, answerSeed(h.seed), h.bytes);
  std::array<std::byte, kRequestSize> request{};
  std::array<std::byte, kRequestSize> out{};
  while (reply.left() > 0) {
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(request), tuple);
    if (rec || !check.feed(request)) co_return;
    reply.fill(out);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), tuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket s) {
  std::array<std::byte, sizeof(Header)> head{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), tuple);
  if (ec) co_return;
  const auto h = fromBytes<Header>(head);
  if (h.magic != Header::kMagic) co_return;
  std::vector<std::byte> buf(kBuffer);
  if (h.direction == Direction::toDevice) {
    co_await receive(s, h, buf);
  } else if (h.direction == Direction::fromDevice) {
    co_await send(s, h, buf);
  } else if (h.direction == Direction::echo) {
    co_await answer(s, h);
  } else {
    co_return;
  }
  co_await finish(s, buf);
}

// The banner goes out before anything is read, so the peer's first byte marks the moment the
// device took the connection.
asio::awaitable<void> greet(tcp::socket s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  Producer p({}, kBannerSeed, kBannerSize);
  std::array<std::byte, kBannerSize> banner{};
  p.fill(banner);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(banner), tuple);
  if (ec) co_return;
  std::vector<std::byte> buf(4096);
  co_await finish(s, buf);
}

template <class Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serveOne) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveOne(std::move(s)), asio::detached);
  }
}

}  // namespace

int runDevice() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(256);
  tcp::acceptor banners(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  banners.listen(256);
  say("port " + std::to_string(acceptor.local_endpoint().port()));
  say("banner-port " + std::to_string(banners.local_endpoint().port()));
  asio::co_spawn(io, acceptLoop(acceptor, serve), asio::detached);
  asio::co_spawn(io, acceptLoop(banners, greet), asio::detached);
  stopOnStdinEnd(io);
  io.run();
  return 0;
}

void stopOnStdinEnd(asio::io_context& io) {
  auto in = std::make_shared<asio::posix::stream_descriptor>(io, ::dup(STDIN_FILENO));
  asio::co_spawn(
      io,
      [in, &io]() -> asio::awaitable<void> {
        std::array<char, 256> b{};
        for (;;) {
          auto [ec, n] = co_await in->async_read_some(asio::buffer(b), tuple);
          if (ec) break;
        }
        io.stop();
      },
      asio::detached);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvia::bench
