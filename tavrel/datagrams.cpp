/*
 * Carries datagrams over a byte-stream interface by giving each one a 2-byte length. Read takes
 * one datagram from the wrapped connection, stores it as a framed record and hands it out in
 * pieces as large as the caller's buffer allows. Write collects bytes until framedDatagram finds a
 * whole record, then sends its payload as one datagram. Each direction has its own lock and
 * buffer, so a waiting read does not hold up a write.
 */
#include "tavrel/datagrams.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "internal/base/socket_conn.hpp"

namespace quorvia::tavrel {

namespace {
// The wrapper's locks are held only while its own call runs, so they never time out.
asio::awaitable<AsyncMutex::Guard> hold(AsyncMutex& mu) {
  auto g = co_await mu.lock(Context::background(co_await asio::this_coro::executor));
  co_return std::move(g.value);
}
}  // namespace

Result<std::optional<std::size_t>> framedDatagram(std::span<const std::byte> framed) {
  if (framed.size() < 2) return std::optional<std::size_t>();
  const std::size_t n =
      (std::to_integer<std::size_t>(framed[0]) << 8) | std::to_integer<std::size_t>(framed[1]);
  // Lengths 65508 to 65535 fit the prefix but are refused at once, without waiting for their
  // payload.
  if (n > kMaxDatagramPayload) return Error(kDatagramTooLargeText);
  if (framed.size() < n + 2) return std::optional<std::size_t>();
  return std::optional<std::size_t>(n);
}

asio::awaitable<Result<std::size_t>> datagrams::Read(std::span<std::byte> buf) {
  auto held = co_await hold(readMu);
  if (buf.empty()) co_return std::size_t{0};
  if (readingPos == reading.size()) {
    std::vector<std::byte> next(kDatagramReadBuffer);
    // Without its deadline a read could wait for ever and hold the flow's stream open.
    if (auto e = Conn->SetReadDeadline(Clock::now() + deadlines.read)) {
      co_return Result<std::size_t>(0, e);
    }
    // The payload lands two bytes in, leaving room for its length: 300 bytes give the prefix 0x01
    // 0x2c and a 302-byte record. A failed read changes only the local buffer.
    auto r = co_await Conn->Read(std::span(next).subspan(2, kMaxDatagramPayload));
    if (!r.ok()) co_return Result<std::size_t>(0, r.err);
    next[0] = static_cast<std::byte>((r.value >> 8) & 0xff);
    next[1] = static_cast<std::byte>(r.value & 0xff);
    next.resize(r.value + 2);
    reading = std::move(next);
    readingPos = 0;
  }
  std::size_t n = std::min(buf.size(), reading.size() - readingPos);
  std::memcpy(buf.data(), reading.data() + readingPos, n);
  readingPos += n;
  co_return n;
}

asio::awaitable<Result<std::size_t>> datagrams::Write(std::span<const std::byte> buf) {
  auto held = co_await hold(writeMu);
  // Tested before appending, so a refused write leaves the buffered bytes as they were.
  if (writing.size() + buf.size() > kMaxFramedBuffered) {
    co_return Error(kFramingBufferExceededText);
  }
  writing.insert(writing.end(), buf.begin(), buf.end());
  for (;;) {
    auto next = framedDatagram(writing);
    if (!next.ok()) co_return next.err;
    if (!next.value) break;
    const std::size_t n = *next.value;
    if (auto e = Conn->SetWriteDeadline(Clock::now() + deadlines.write)) {
      co_return Result<std::size_t>(0, e);
    }
    auto r = co_await Conn->Write(std::span<const std::byte>(writing).subspan(2, n));
    if (!r.ok()) co_return Result<std::size_t>(0, r.err);
    // Dropped only after a successful send, so that the next record starts at the front, where
    // framedDatagram looks for it.
    writing.erase(writing.begin(), writing.begin() + static_cast<std::ptrdiff_t>(n + 2));
  }
  // Counts the bytes taken in, even when the last ones are an incomplete record still waiting in
  // the buffer.
  co_return buf.size();
}

asio::awaitable<Error> datagrams::CloseWrite() {
  co_return Conn->Close();
}

std::unique_ptr<quorvia::Conn> FrameDatagrams(std::unique_ptr<quorvia::Conn> conn,
                                              DatagramDeadlines deadlines) {
  if (auto* udp = dynamic_cast<UdpConn*>(conn.get())) {
    boost::system::error_code ignored;
    udp->socket().set_option(asio::socket_base::send_buffer_size(kDatagramSocketBuffer), ignored);
    udp->socket().set_option(asio::socket_base::receive_buffer_size(kDatagramSocketBuffer),
                             ignored);
  }
  return std::make_unique<datagrams>(std::move(conn), deadlines);
}

}  // namespace quorvia::tavrel
