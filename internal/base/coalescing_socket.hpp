#pragma once

// A TCP socket for a layered protocol that writes many small pieces, such as TLS records of
// WebSocket messages. Plain sockets turn every record into its own system call and, on the
// peer, its own wake-up. This one
//   - reads ahead into one large buffer and serves later reads from it (a read into a buffer of
//     that size or more goes straight to the kernel once nothing is buffered),
//   - queues written bytes and sends everything queued during a turn of the event loop in one
//     call at the next turn, and
//   - completes the operations that finish at once (served from the buffer, or queued) one
//     after another from a single handler, so that a chain of them (header, payload, next
//     message) does not cost a turn of the loop, and a poll of the kernel, for each step.
// A write completes as soon as its bytes are queued, as a write into the kernel's send buffer
// would; while kMaxQueued bytes wait, further writes wait for the socket to take them. A failed
// send fails every later write. Reads and writes fail once the socket is closed, even when
// bytes were still buffered.
//
// It models Asio's AsyncReadStream and AsyncWriteStream for one event-loop thread, so that an
// asio::ssl::stream can sit on it. Operations end when the socket closes; per-operation
// cancellation is not supported.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace quorvia {

namespace asio = boost::asio;

class CoalescingSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  // Bytes one read from the socket may fetch.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Queued bytes at which writes start to wait for the socket.
  static constexpr std::size_t kMaxQueued = 256 * 1024;

  explicit CoalescingSocket(const executor_type& ex);
  explicit CoalescingSocket(next_layer_type sock);
  CoalescingSocket(CoalescingSocket&&) noexcept = default;
  CoalescingSocket& operator=(CoalescingSocket&&) = delete;
  CoalescingSocket(const CoalescingSocket&) = delete;
  CoalescingSocket& operator=(const CoalescingSocket&) = delete;
  // Closes the socket: a send still in progress then ends.
  ~CoalescingSocket();

  executor_type get_executor() { return s_->sock.get_executor(); }
  next_layer_type& next_layer() { return s_->sock; }
  lowest_layer_type& lowest_layer() { return s_->sock.lowest_layer(); }

  // Calls f whenever a read has to wait for the network: everything that arrived is read.
  void onReadWait(std::function<void()> f) { s_->readWait = std::move(f); }

  // Send calls made so far: each one took everything queued at that moment.
  std::uint64_t sends() const { return s_->sends; }
  // Written bytes the socket has not taken yet (writes waiting for room are not counted).
  std::size_t queuedBytes() const { return s_->queued.size() + (s_->sending.size() - s_->sent); }

  // Completes once every queued byte is sent, with the error that ended the sending if any, or
  // with an error when the socket is closed by then.
  template <class Token>
  auto async_drain(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [s = s_](auto handler) { s->whenDrained(std::move(handler)); }, token);
  }

  // True when a write would be queued at once, so that the synchronous write_some may be used.
  bool writableNow() const { return !s_->writeBlocked() && !s_->mustWait(); }

  // Queues the bytes without waiting; the caller has checked writableNow. For layers above
  // that write synchronously (a TLS record, a WebSocket frame) while an asynchronous read is
  // pending.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = s_->writeBlocked();
    return ec ? 0 : s_->queue(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Reading never happens synchronously: a pending asynchronous read owns the input.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, const MutableBuffers& bufs) {
          if (!s->sock.is_open()) {
            return complete(s, std::move(handler), asio::error::bad_descriptor, 0);
          }
          if (s->inPos < s->inEnd || asio::buffer_size(bufs) == 0) {
            return complete(s, std::move(handler), error_code(), s->takeInput(bufs));
          }
          if (s->readWait) s->readWait();
          // A caller whose buffer holds a whole read-ahead gets the bytes without a copy.
          if (asio::buffer_size(bufs) >= kReadAhead) {
            s->sock.async_read_some(bufs, std::move(handler));
            return;
          }
          s->sock.async_read_some(asio::buffer(s->in), [s, bufs, handler = std::move(handler)](
                                                           error_code ec, std::size_t n) mutable {
            s->inPos = 0;
            s->inEnd = ec ? 0 : n;
            const std::size_t k = ec ? 0 : s->takeInput(bufs);
            auto ex = asio::get_associated_executor(handler, s->sock.get_executor());
            asio::dispatch(ex, asio::append(std::move(handler), ec, k));
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, const ConstBuffers& bufs) {
          if (auto ec = s->writeBlocked()) return complete(s, std::move(handler), ec, 0);
          if (s->mustWait()) {
            s->park(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(bufs),
                                                    asio::buffer_sequence_end(bufs)),
                    std::move(handler));
            return;
          }
          complete(s, std::move(handler), error_code(), s->queue(bufs));
        },
        token, buffers);
  }

  // As async_write_some of all of `bytes`, for a writer that fills a vector of its own: when
  // nothing else is queued, the queue takes the vector's storage instead of a copy of it (and
  // hands back its own, empty). `bytes` stays untouched until the handler runs; what it holds
  // then, its contents or nothing, is the caller's to clear.
  template <class Token>
  auto async_write_taking(std::vector<char>& bytes, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_, &bytes](auto handler) {
          if (auto ec = s->writeBlocked()) return complete(s, std::move(handler), ec, 0);
          if (s->mustWait()) {
            s->park({asio::buffer(bytes)}, std::move(handler));
            return;
          }
          complete(s, std::move(handler), error_code(), s->take(bytes));
        },
        token);
  }

 private:
  using WriteHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using DrainHandler = asio::any_completion_handler<void(error_code)>;

  struct Parked {
    std::vector<asio::const_buffer> buffers;
    WriteHandler handler;
  };

  struct Ready {
    WriteHandler handler;
    error_code ec;
    std::size_t n;
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(next_layer_type s) : sock(std::move(s)), in(kReadAhead) {}

    template <class MutableBuffers>
    std::size_t takeInput(const MutableBuffers& bufs) {
      const std::size_t n = asio::buffer_copy(bufs, asio::buffer(in.data() + inPos, inEnd - inPos));
      inPos += n;
      return n;
    }
    template <class ConstBuffers>
    std::size_t queue(const ConstBuffers& bufs) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
           ++it) {
        n += append(*it);
      }
      scheduleFlush();
      return n;
    }

    std::size_t append(asio::const_buffer b);
    std::size_t take(std::vector<char>& bytes);
    error_code writeBlocked() const;
    bool full() const { return queued.size() + (sending.size() - sent) >= kMaxQueued; }
    // A new write waits behind the queue's limit and behind writes already waiting.
    bool mustWait() const { return full() || !parked.empty(); }
    // Nothing is queued, scheduled or on its way.
    bool drained() const { return !sendingNow && !flushPosted && queued.empty(); }
    void park(std::vector<asio::const_buffer> bufs, WriteHandler h);
    void scheduleFlush();
    void flushTurn();
    void startSend();
    void sendMore();
    void failWrites(error_code ec);
    void releaseParked();
    // Calls h once every queued byte is sent, or the sending failed.
    void whenDrained(DrainHandler h);
    void notifyDrained(error_code ec);
    void scheduleReady();
    void runReady();
    // Calls h from the event loop, after the current handler.
    template <class Handler, class... Args>
    void later(Handler&& h, Args... args) {
      asio::post(sock.get_executor(),
                 [h = std::move(h), args...]() mutable { std::move(h)(args...); });
    }

    next_layer_type sock;
    std::vector<char> in;
    std::size_t inPos = 0;
    std::size_t inEnd = 0;
    std::vector<char> queued;   // written, not yet handed to the socket
    std::vector<char> sending;  // handed to the socket, `sent` of them taken
    std::size_t sent = 0;
    bool sendingNow = false;
    bool flushPosted = false;
    std::uint64_t sends = 0;
    error_code writeError;
    std::deque<Parked> parked;
    std::vector<DrainHandler> drainWaiters;
    std::function<void()> readWait;
    // Operations that finished at once, completed together from one handler: a layer above
    // that reads a header and then a payload from buffered bytes, or writes record after
    // record, runs on without a turn of the event loop (and its poll of the kernel) per step.
    std::deque<Ready> ready;
    bool readyRunning = false;
    bool readyPosted = false;
  };

  // Completes an operation that finished at once: never from inside its initiation, but
  // without a turn of the event loop of its own when others are being completed.
  template <class Handler>
  static void complete(const std::shared_ptr<State>& s, Handler&& handler, error_code ec,
                       std::size_t n) {
    s->ready.push_back(Ready{WriteHandler(std::forward<Handler>(handler)), ec, n});
    s->scheduleReady();
  }

  std::shared_ptr<State> s_;
};

// A WebSocket's closing handshake ends with a teardown of the transport: the close frame
// still queued goes out before the TCP connection is shut down.
template <class Handler>
void async_teardown(boost::beast::role_type role, CoalescingSocket& socket, Handler&& handler) {
  socket.async_drain(
      [role, &socket, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(h));
      });
}

inline void teardown(boost::beast::role_type role, CoalescingSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace quorvia
