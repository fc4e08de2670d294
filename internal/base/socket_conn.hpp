#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "internal/base/conn.hpp"

namespace quorvia {

inline const char* const kConnClosedText = "use of closed network connection";

// Text of an endpoint as "ip:port" ("[ip]:port" for IPv6).
template <class Endpoint>
std::string endpointText(const Endpoint& ep);

namespace detail {
template <class Socket>
struct SocketState;
}

// A connected TCP socket as a Conn, with deadlines and a half-close of the sending side.
class TcpConn final : public Conn, public HalfCloser {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  asio::awaitable<Error> CloseWrite() override;

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;

  asio::ip::tcp::socket& socket();

 private:
  std::shared_ptr<detail::SocketState<asio::ip::tcp::socket>> s_;
  Addr local_;
  Addr remote_;
};

// A connected UDP socket as a Conn: each Read receives one datagram (cut to the buffer), each
// Write sends one datagram.
class UdpConn final : public Conn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket);
  ~UdpConn() override;
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;

  asio::ip::udp::socket& socket();

 private:
  std::shared_ptr<detail::SocketState<asio::ip::udp::socket>> s_;
  Addr local_;
  Addr remote_;
};

}  // namespace quorvia
