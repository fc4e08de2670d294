#include "internal/base/tls_channel.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <limits>
#include <new>

namespace quorvia {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Plaintext of the largest record.
constexpr std::size_t kRecordBytes = 16384;

}  // namespace

TlsChannel::TlsChannel(CoalescingSocket socket, std::shared_ptr<asio::ssl::context> ctx, Side side)
    : ctx_(std::move(ctx)), sock_(std::move(socket)) {
  received_.bytes.resize(CoalescingSocket::kReadAhead);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_->native_handle()));
  BIO_METHOD* inMethod = receivedMethod();
  BIO_METHOD* outMethod = outputMethod();
  BIO* in = inMethod ? BIO_new(inMethod) : nullptr;
  BIO* out = outMethod ? BIO_new(outMethod) : nullptr;
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return;
  }
  BIO_set_data(in, &received_);
  BIO_set_init(in, 1);
  BIO_set_data(out, &output_);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl.get(), in, out);
  if (side == Side::server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  // An idle connection keeps no record buffers.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  ssl_ = std::move(ssl);
}

int TlsChannel::readReceived(BIO* bio, char* out, std::size_t len, std::size_t* got) {
  auto* in = static_cast<Received*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (in->pos == in->end) {
    BIO_set_retry_read(bio);
    *got = 0;
    return 0;
  }
  const std::size_t n = std::min(len, in->end - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
  *got = n;
  return 1;
}

int TlsChannel::writeOutput(BIO* bio, const char* in, std::size_t len, std::size_t* put) {
  auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // No exception may cross OpenSSL's frames: without memory the write fails as a BIO's does.
  try {
    out->insert(out->end(), in, in + len);
  } catch (const std::bad_alloc&) {
    *put = 0;
    return 0;
  }
  *put = len;
  return 1;
}

// Both ends hold every byte at once, so a flush has nothing to wait for.
long TlsChannel::controlBuffers(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsChannel::receivedMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "received bytes");
    if (m && (BIO_meth_set_read_ex(m, &readReceived) != 1 ||
              BIO_meth_set_ctrl(m, &controlBuffers) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

BIO_METHOD* TlsChannel::outputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "records to send");
    if (m && (BIO_meth_set_write_ex(m, &writeOutput) != 1 ||
              BIO_meth_set_ctrl(m, &controlBuffers) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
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
  if (output_.empty()) return false;
  std::swap(output_, sealed_);
  output_.clear();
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
  if (output_.empty() || !sock_.writableNow()) return;
  error_code ignored;
  sock_.write_some(asio::buffer(output_), ignored);
  output_.clear();
}

asio::awaitable<TlsChannel::error_code> TlsChannel::flush() {
  if (!takeSealed()) co_return error_code();
  auto [ec, n] = co_await sock_.async_write_taking(sealed_, tuple);
  co_return ec;
}

asio::awaitable<TlsChannel::error_code> TlsChannel::fill() {
  // OpenSSL asks for more once it has taken every byte received so far; should it ever ask
  // earlier, the rest moves to the front and the read appends to it.
  const std::size_t left = received_.end - received_.pos;
  // The last read filled the buffer: the socket had more than it could take.
  const bool filled = received_.end == received_.bytes.size();
  std::memmove(received_.bytes.data(), received_.bytes.data() + received_.pos, left);
  received_.pos = 0;
  received_.end = left;
  if (filled && received_.limit > received_.bytes.size()) {
    received_.bytes.resize(received_.limit);
  }
  auto [ec, n] = co_await sock_.async_read_some(
      asio::buffer(received_.bytes.data() + left, received_.bytes.size() - left), tuple);
  if (ec) co_return ec;
  received_.end = left + n;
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
