#pragma once

// One byte stream multiplexed over a pool session, with a credit window in each direction
// (65536 bytes, or growing up to the session's agreed window). Streams come from Session::Open
// (towards a service of the instance) and from the relay's "open" frames (towards the site
// network), which Session::acceptStream serves.
//
// Locks, all on the one event-loop thread: readMu and writeMu are AsyncMutexes, since Read and
// Write wait while they hold them; the stream's own lock guards the flags, both credits and
// the buffer, and is a stretch of code without a suspension point, like the session's `mu`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "internal/base/async_mutex.hpp"
#include "internal/base/conn.hpp"
#include "internal/base/error.hpp"
#include "internal/base/loop_sync.hpp"
#include "tavrel/session_census.hpp"
#include "tavrel/session_frame.hpp"
#include "tavrel/stream_window.hpp"

namespace quorvia::tavrel {

class Session;

inline constexpr const char* kStreamDeadlineText = "stream deadlines unsupported";

// Shared by two owners that both need it until they are done: the session's map, through which
// the relay's frames arrive, and the one who reads and writes it (the caller of Session::Open,
// or the session's task that serves a relay-opened stream).
class Stream final : public Conn, public HalfCloser, public std::enable_shared_from_this<Stream> {
 public:
  Stream(Session& session, std::string id);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Bytes of at most one received chunk; errEOF once the relay's "end" is reached, on every
  // later call too. Every Read that returns data gives the relay that much credit back.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  // Sends in "data" frames of at most 8192 bytes, waiting for credit when the window is used
  // up and for room in the session's outbox. On failure the count says how many bytes were
  // queued for the relay.
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  // Sends "end" once; later calls succeed without sending.
  asio::awaitable<Error> CloseWrite() override;
  // Unregisters the stream and, unless both directions ended, aborts it and queues a "close"
  // frame. The interface's Close cannot wait: it queues the frame even when the session's outbox
  // is full, and fails only when the session has already ended. close() waits for room.
  Error Close() override;
  asio::awaitable<Error> close();

  Addr LocalAddr() const override { return {"wss", "local-pool-stream"}; }
  Addr RemoteAddr() const override { return {"wss", "own-instance"}; }
  Error SetReadDeadline(Deadline) override { return Error(kStreamDeadlineText); }
  Error SetWriteDeadline(Deadline) override { return Error(kStreamDeadlineText); }

  const std::string& id() const { return id_; }
  // True when a Read would return data at once, without waiting.
  bool dataQueued() const {
    return bufferPos_ < buffer_.size() || (!reads_.empty() && !reads_.front().empty());
  }

 private:
  friend class Session;

  // Applies one frame from the relay; errClosed when the frame breaks a stream rule.
  Error receive(const frame& f);
  // The same for a "data" frame's base64 text.
  Error receiveData(std::string_view base64);
  // Marks the stream closed and wakes every waiter, without any frame.
  void abort();
  // Unregisters; true when a "close" frame is due.
  bool closeLocally();
  // Credit to give back for n bytes just read; 0 when it waits for more.
  std::int64_t creditFor(Session& s, std::size_t n);

  bool closedNow() const { return closed_; }

  // Cleared when the session closes; operations then fail at once. An operation that works
  // inside the session holds a ticket of the session's task group, so the session outlives it.
  Session* session_;
  const std::string id_;
  AsyncMutex readMu_;
  AsyncMutex writeMu_;
  std::deque<std::string> reads_;  // an empty chunk is the end marker
  Notifier arrived_;               // a chunk was queued
  bool arrivalQueued_ = false;     // the session will announce new chunks
  Signal ready_;
  Event done_;
  Signal changed_;
  bool accepted_ = false;
  bool closed_ = false;
  bool remoteEOF_ = false;
  bool localEOF_ = false;
  std::int64_t credit_ = kStreamWindow;
  const std::int64_t creditLimit_;  // the session's agreed window
  ReceiveWindow receive_;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
};

// Makes a stream with full credit in both directions; the caller registers it.
std::shared_ptr<Stream> newStream(Session& session, std::string id);

// The connection handed out by Session::Open: closes its stream when dropped without Close.
class openedStream final : public Conn, public HalfCloser {
 public:
  explicit openedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~openedStream() override;
  openedStream(const openedStream&) = delete;
  openedStream& operator=(const openedStream&) = delete;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    return s_->Write(buf);
  }
  asio::awaitable<Error> CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override {
    closed_ = true;
    return s_->Close();
  }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return s_->SetWriteDeadline(t); }

  Stream& stream() { return *s_; }

 private:
  std::shared_ptr<Stream> s_;
  bool closed_ = false;
};

}  // namespace quorvia::tavrel
