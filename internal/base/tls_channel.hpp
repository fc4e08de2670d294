#pragma once

// A TLS connection over a CoalescingSocket, with OpenSSL working on memory buffers:
// everything one read from the socket brought in is decrypted in one go, and what one write
// hands over is encrypted at once and queued on the socket as one piece.
//
// Owns the SSL object and the socket; closing the socket (transport().next_layer()) ends every
// operation. One read and one write may be under way at a time; the caller starts the next
// write only from the completion of the last.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/coalescing_socket.hpp"

namespace quorvia {

class TlsChannel {
 public:
  using error_code = boost::system::error_code;

  // Which end of the handshake this channel takes.
  enum class Side { client, server };

  // An empty channel when OpenSSL cannot make the connection's objects: see ok().
  TlsChannel(CoalescingSocket socket, std::shared_ptr<asio::ssl::context> ctx,
             Side side = Side::client);
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_.get(); }
  CoalescingSocket& transport() { return sock_; }

  // The handshake of this channel's side; a client's caller has set what the server must prove
  // (tls::expectServer).
  asio::awaitable<error_code> handshake();
  // Lets one read from the socket bring in up to `bytes`, never fewer than the socket's own
  // read-ahead. The buffer grows to it only once a read has filled the buffer it has, so an
  // idle connection keeps the small one.
  void readAhead(std::size_t bytes) { received_.limit = bytes; }
  // Appends decrypted bytes to `out` once at least one has arrived; asio::error::eof once the
  // server has ended TLS.
  asio::awaitable<error_code> read(boost::beast::flat_buffer& out);
  // Encrypts `plain` and hands the records to the socket; completes with the error, if any,
  // once the socket has taken them, never from inside this call. Any completion token: a
  // handler, or use_awaitable. With a deferred token the text must live until the operation
  // starts; a handler's starts at once.
  template <class Token>
  auto write(std::string_view plain, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, std::string_view text) {
          if (auto ec = seal(text)) {
            asio::post(sock_.get_executor(),
                       [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
            return;
          }
          sock_.async_write_taking(
              sealed_,
              [h = std::move(handler)](error_code ec, std::size_t) mutable { std::move(h)(ec); });
        },
        token, plain);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Encrypts into OpenSSL's output, then makes everything there the records of sealed_.
  error_code seal(std::string_view plain);
  static int readReceived(BIO* bio, char* out, std::size_t len, std::size_t* got);
  static int writeOutput(BIO* bio, const char* in, std::size_t len, std::size_t* put);
  static long controlBuffers(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* receivedMethod();
  static BIO_METHOD* outputMethod();

  // Decrypts what OpenSSL holds; would_block once it needs more input.
  error_code open(boost::beast::flat_buffer& out, std::size_t& got);
  // Makes OpenSSL's pending output the contents of sealed_; false when there was none.
  bool takeSealed();
  // Sends OpenSSL's own output (an alert, a handshake answer) if the socket can take it now.
  void flushQuietly();
  asio::awaitable<error_code> flush();
  asio::awaitable<error_code> fill();
  error_code failure(int sslError);

  // What one read from the socket brought in; OpenSSL reads its records straight from here.
  struct Received {
    std::vector<char> bytes;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::size_t limit = 0;  // what bytes may grow to
  };

  std::shared_ptr<asio::ssl::context> ctx_;
  CoalescingSocket sock_;
  Received received_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // OpenSSL writes its records straight into output_; a write swaps them into sealed_, which
  // the socket takes, so that records are copied once, out of OpenSSL's own buffer.
  std::vector<char> output_;
  std::vector<char> sealed_;  // records on their way into the socket
};

}  // namespace quorvia
