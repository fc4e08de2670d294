#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvia {

// One end of a connection: the network kind ("tcp", "udp", ...) and its text form.
struct Addr {
  std::string network;
  std::string text;
};

// A point in time after which a pending or later Read or Write fails; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// A bidirectional byte stream. Read returns at least one byte or an error; the orderly end of
// the peer's data is errEOF (see Error::eof). Write writes all bytes or returns an error.
// Close ends pending and later Read and Write calls and may be called more than once.
// All calls happen on the owning event-loop thread.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) = 0;
  virtual Error Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  Error SetDeadline(Deadline t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
};

// Connections that can end their own sending direction while still reading offer this too;
// callers look for it with asHalfCloser and use it when present.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual asio::awaitable<Error> CloseWrite() = 0;
};

inline HalfCloser* asHalfCloser(Conn& c) {
  return dynamic_cast<HalfCloser*>(&c);
}

}  // namespace quorvia
