#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/async_mutex.hpp"
#include "internal/base/conn.hpp"

// Datagram framing: a connected UDP socket as a byte stream of records, each a 2-byte
// big-endian payload length followed by the payload of one datagram.
namespace quorvia::tavrel {

inline constexpr const char* kFramingBufferExceededText = "UDP framing buffer exceeded";
inline constexpr const char* kDatagramTooLargeText = "UDP datagram too large";

inline constexpr std::size_t kMaxDatagramPayload = 65507;
inline constexpr std::size_t kDatagramReadBuffer = 2 + kMaxDatagramPayload;
inline constexpr std::size_t kMaxFramedBuffered = 2 * (2 + kMaxDatagramPayload);
inline constexpr int kDatagramSocketBuffer = 131072;
inline constexpr std::chrono::seconds kDatagramReadDeadline{60};
inline constexpr std::chrono::seconds kDatagramWriteDeadline{5};

// How long one socket read or write of a framed connection may wait: the fixed deadlines above
// unless the caller passes others.
struct DatagramDeadlines {
  Clock::duration read = kDatagramReadDeadline;
  Clock::duration write = kDatagramWriteDeadline;
};

// The framed datagram at the start of `framed`: its payload length once the whole record is
// there, nullopt while bytes are missing, kDatagramTooLargeText when the length is above
// kMaxDatagramPayload. The record is the 2 bytes of length and that many bytes after them.
Result<std::optional<std::size_t>> framedDatagram(std::span<const std::byte> framed);

class datagrams final : public Conn, public HalfCloser {
 public:
  explicit datagrams(std::unique_ptr<quorvia::Conn> conn, DatagramDeadlines limits = {})
      : Conn(std::move(conn)), deadlines(limits) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  // A UDP socket has no half-close: this closes the wrapped connection completely.
  asio::awaitable<Error> CloseWrite() override;

  Error Close() override { return Conn->Close(); }
  Addr LocalAddr() const override { return Conn->LocalAddr(); }
  Addr RemoteAddr() const override { return Conn->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return Conn->SetWriteDeadline(t); }

  const std::unique_ptr<quorvia::Conn> Conn;

 private:
  const DatagramDeadlines deadlines;
  AsyncMutex readMu;
  AsyncMutex writeMu;
  std::vector<std::byte> reading;  // the current framed datagram
  std::size_t readingPos = 0;      // bytes of `reading` already handed out
  std::vector<std::byte> writing;  // framed bytes not yet sent
};

// Wraps a connection in datagram framing; a UDP socket first gets 131072-byte send and
// receive buffers (failures ignored).
std::unique_ptr<quorvia::Conn> FrameDatagrams(std::unique_ptr<quorvia::Conn> conn,
                                              DatagramDeadlines deadlines = {});

}  // namespace quorvia::tavrel
