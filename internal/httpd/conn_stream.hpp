/*
 * Adapts a Conn to the async_read_some and async_write_some calls that Asio and Beast expect. Both
 * calls reduce their buffer sequence to one contiguous buffer and pass it to start(), which runs
 * once() as a coroutine on the stream's executor; once() awaits the Conn's Read or Write and turns
 * the result into an error code and a byte count. The Conn and the last error sit behind shared
 * pointers, so a running operation keeps them alive itself. Unless a write was joined into a copy,
 * the caller's data must stay valid until the handler runs.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/conn.hpp"

namespace quorvia::httpd {

// A Conn as a Beast/Asio stream, so that Beast's HTTP reader and writer run over any Conn (a
// socket or a pool stream). The end of the peer's data maps to asio::error::eof and a passed
// deadline to timed_out; the Conn's own error text stays readable in lastError().
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;

  ConnStream(std::shared_ptr<Conn> conn, executor_type ex)
      : conn_(std::move(conn)), ex_(std::move(ex)), last_(std::make_shared<Error>()) {}

  executor_type get_executor() const { return ex_; }
  const std::shared_ptr<Conn>& conn() const { return conn_; }
  // Changes only when an operation fails and is not cleared by a later success, so read it right
  // after a failure.
  Error lastError() const { return *last_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // A read fills only the first non-empty buffer; a "some" operation may return less than the
    // sequence holds, and the caller asks again.
    return start<true>(firstBuffer<asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }

  // Several small buffers (a chunk's size line, data and end) go out as one write, so that the
  // peer does not see them as separate segments.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto first = firstBuffer<asio::const_buffer>(buffers);
    auto total = asio::buffer_size(buffers);
    if (total == first.size()) return start<false>(first, std::forward<Token>(token));
    // The copy holds at most kJoinLimit bytes. Buffers of 6, 100000 and 2 bytes total 100008, so
    // 65536 go out now and the caller's write loop sends the rest.
    auto joined = std::make_shared<std::vector<std::byte>>(std::min(total, kJoinLimit));
    auto n = asio::buffer_copy(asio::buffer(*joined), buffers);
    return start<false>(asio::const_buffer(joined->data(), n), std::forward<Token>(token), joined);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  static boost::system::error_code codeOf(const Error& e) {
    if (e.eof()) return asio::error::eof;
    if (e.timedOut()) return asio::error::timed_out;
    return asio::error::connection_aborted;
  }

  template <bool IsRead, class Buffer>
  static asio::awaitable<Outcome> once(std::shared_ptr<Conn> conn, Buffer b,
                                       std::shared_ptr<Error> last) {
    Result<std::size_t> r;
    if constexpr (IsRead) {
      r = co_await conn->Read(std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size()));
    } else {
      r = co_await conn->Write(
          std::span<const std::byte>(static_cast<const std::byte*>(b.data()), b.size()));
    }
    if (r.err) {
      *last = r.err;
      // Bytes moved before the failure are still reported beside the code.
      co_return Outcome{codeOf(r.err), r.value};
    }
    co_return Outcome{{}, r.value};
  }

  static constexpr std::size_t kJoinLimit = 64 * 1024;

  template <bool IsRead, class Buffer, class Token>
  auto start(Buffer b, Token&& token, std::shared_ptr<std::vector<std::byte>> keep = nullptr) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, keep](auto handler, Buffer buf) {
          auto hex = asio::get_associated_executor(handler, ex_);
          // With nothing to transfer the handler is posted, not called here, because an Asio
          // completion must not run inside the call that started it.
          if (buf.size() == 0) {
            asio::post(hex, [h = std::move(handler)]() mutable {
              h(boost::system::error_code(), std::size_t{0});
            });
            return;
          }
          asio::co_spawn(
              ex_, once<IsRead>(conn_, buf, last_),
              [h = std::move(handler), hex, keep](std::exception_ptr e, Outcome o) mutable {
                // The joined copy had to outlive the write; it is released before the handler
                // runs.
                keep.reset();
                if (e) o = Outcome{asio::error::connection_aborted, 0};
                asio::dispatch(hex, [h = std::move(h), o]() mutable { h(o.first, o.second); });
              });
        },
        token, b);
  }

  std::shared_ptr<Conn> conn_;
  executor_type ex_;
  std::shared_ptr<Error> last_;
};

}  // namespace quorvia::httpd
