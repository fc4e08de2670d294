#include "internal/base/tls_channel.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace quorvia {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Plaintext of the largest record.
constexpr std::size_t kRecordBytes = 16384;

}  // namespace

TlsChannel::TlsChannel(CoalescingSocket socket, std::shared_ptr<asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), sock_(std::move(socket)), cipherIn_(CoalescingSocket::kReadAhead) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_->native_handle()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return;
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  // An idle connection keeps no record buffers.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  received_ = in;
  toSend_ = out;
  ssl_ = std::move(ssl);
}

TlsChannel::error_code TlsChannel::failure(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long reason = ERR_get_error();
  ERR_clear_error();
  if (sslError == SSL_ERROR_SSL && reason != 0) {
    return error_code(static_cast<int>(reason), asio::error::get_ssl_category());
  }
  return asio::ssl::error::stream_truncated;
}

bool TlsChannel::takeSealed() {
  char* data = nullptr;
  const long n = BIO_get_mem_data(toSend_, &data);
  if (n <= 0) return false;
  sealed_.assign(data, data + n);
  (void)BIO_reset(toSend_);
  return true;
}

TlsChannel::error_code TlsChannel::seal(std::string_view plain) {
  if (!ssl_) return asio::error::bad_descriptor;
  if (plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return asio::error::message_size;
  }
  if (!plain.empty()) {
    ERR_clear_error();
    // A memory buffer takes every record, so the whole text is written in this one call.
    const int r = SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size()));
    if (r <= 0) return failure(SSL_get_error(ssl_.get(), r));
  }
  if (!takeSealed()) sealed_.clear();
  return {};
}

TlsChannel::error_code TlsChannel::open(boost::beast::flat_buffer& out, std::size_t& got) {
  ERR_clear_error();
  for (;;) {
    auto room = out.prepare(kRecordBytes);
    const int r = SSL_read(ssl_.get(), room.data(), static_cast<int>(room.size()));
    if (r > 0) {
      out.commit(static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
      continue;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    flushQuietly();
    if (e == SSL_ERROR_WANT_READ) return asio::error::would_block;
    return failure(e);
  }
}

void TlsChannel::flushQuietly() {
  // Bytes of a write still waiting for room come first: OpenSSL's output then waits for the
  // next write, which takes it along in order.
  if (BIO_pending(toSend_) == 0 || !sock_.writableNow()) return;
  char* data = nullptr;
  const long n = BIO_get_mem_data(toSend_, &data);
  error_code ignored;
  sock_.write_some(asio::buffer(data, static_cast<std::size_t>(n)), ignored);
  (void)BIO_reset(toSend_);
}

asio::awaitable<TlsChannel::error_code> TlsChannel::flush() {
  if (!takeSealed()) co_return error_code();
  auto [ec, n] = co_await sock_.async_write_some(asio::buffer(sealed_), tuple);
  co_return ec;
}

asio::awaitable<TlsChannel::error_code> TlsChannel::fill() {
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(cipherIn_), tuple);
  if (ec) co_return ec;
  if (BIO_write(received_, cipherIn_.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    ERR_clear_error();
    co_return asio::error::no_memory;
  }
  co_return error_code();
}

asio::awaitable<TlsChannel::error_code> TlsChannel::handshake() {
  if (!ssl_) co_return asio::error::bad_descriptor;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    const error_code failed = (r == 1 || e == SSL_ERROR_WANT_READ) ? error_code() : failure(e);
    // A failed handshake still sends its alert.
    if (auto ec = co_await flush(); ec && !failed) co_return ec;
    if (failed) co_return failed;
    if (r == 1) co_return error_code();
    if (auto ec = co_await fill()) co_return ec;
  }
}

asio::awaitable<TlsChannel::error_code> TlsChannel::read(boost::beast::flat_buffer& out) {
  if (!ssl_) co_return asio::error::bad_descriptor;
  for (;;) {
    std::size_t got = 0;
    const error_code ec = open(out, got);
    // Data first: a failure after it comes again at the next call, OpenSSL keeps its state.
    if (got > 0) co_return error_code();
    if (ec != asio::error::would_block) co_return ec;
    if (auto fec = co_await fill()) co_return fec;
  }
}

}  // namespace quorvia
