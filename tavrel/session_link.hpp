#pragma once

// The pool session's connection to the relay: WebSocket messages in TLS over one TCP
// connection. The session frames its outgoing messages here in batches, whatever queued up while
// the last batch was on its way, so that a batch costs one encryption and one handover to the
// socket; incoming messages are read where they were decrypted.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/coalescing_socket.hpp"
#include "internal/base/error.hpp"
#include "internal/base/tls_channel.hpp"
#include "internal/base/websocket_frames.hpp"
#include "tavrel/stream_window.hpp"

namespace quorvia::tavrel {

class SessionLink {
 public:
  enum class Upgrade { done, redirected, failed };

  SessionLink(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls,
              std::size_t maxMessage);
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  CoalescingSocket& transport() { return tls_.transport(); }
  asio::ip::tcp::socket& socket() { return tls_.transport().next_layer(); }
  SSL* tlsHandle() { return tls_.native_handle(); }

  // The TLS handshake, then the upgrade request to `path` with the credential as bearer
  // token and, above kStreamWindow, an offer of that stream window; the socket is connected
  // and tlsHandle prepared for the relay's name. `hostHeader` is the relay's host and port as
  // the Host header names them.
  asio::awaitable<Upgrade> open(const std::string& hostHeader, const std::string& path,
                                const std::string& credential, std::int64_t windowOffer);
  // After a done upgrade: the stream window the relay agreed, kStreamWindow when it agreed none.
  std::int64_t streamWindow() const { return streamWindow_; }

  // The next text message, ping or close from the relay. A failure of the connection is an
  // error without a close code; a breach of the framing rules carries the code to answer with.
  // The payload stays valid until the next read.
  asio::awaitable<websocket::Incoming> read();

  // Adds one message of `size` bytes, which `write(char*, mask)` puts in place masked, to the
  // batch the next send takes; false, and the batch dropped, when no mask could be drawn.
  template <class Writer>
  bool frame(websocket::Opcode op, std::size_t size, Writer&& write) {
    const auto mask = drawMask();
    if (!mask) return false;
    websocket::appendClientFrame(batch_, op, size, *mask, std::forward<Writer>(write));
    return true;
  }
  bool hasBatch() const { return batch_.size() > 0; }
  // Encrypts the batch and hands it to the socket; `handler(ec)` runs once the socket has
  // taken it. One send at a time: the next starts from the completion of the last. The batch
  // is empty again at once, ready for the messages of the next send.
  template <class Handler>
  void send(Handler&& handler) {
    const auto bytes = batch_.data();
    tls_.write(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
               std::forward<Handler>(handler));
    batch_.clear();
  }

  // Drops the TCP connection; pending operations fail at once.
  Error drop();

 private:
  // The next message's mask; none, and the batch dropped, once the source has failed.
  std::optional<std::uint32_t> drawMask();

  TlsChannel tls_;
  websocket::MessageReader reader_;
  boost::beast::flat_buffer batch_;
  // Masks come from the cryptographic source, drawn a block at a time.
  std::array<std::uint32_t, 64> masks_{};
  std::size_t masksLeft_ = 0;
  std::int64_t streamWindow_ = kStreamWindow;
  bool masksFailed_ = false;
};

}  // namespace quorvia::tavrel
