#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace quorvia::testing {

// How the double answers one request.
struct Answer {
  enum class Kind {
    reply,  // status line, headers, body; Content-Length added unless a header sets the framing
    hang,   // never answers; holds the connection until the client drops it or the double stops
    raw,    // the bytes in `body` exactly as they are, then the connection closes
    stall,  // the bytes in `body`, then holds the connection like hang
  };
  Kind kind = Kind::reply;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Answer json(std::string body, unsigned status = 200);
  static Answer empty(unsigned status);
  static Answer redirect(std::string location, unsigned status = 302);
  static Answer hang();
  static Answer raw(std::string bytes);
  static Answer stall(std::string bytes);
};

// One request as it arrived.
struct Recorded {
  std::string raw;  // request line, headers and body, byte for byte
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string serverName;  // TLS only: the SNI host name the client sent, empty without SNI
};

// A real HTTP/1.1 management server on 127.0.0.1 with an ephemeral port, on its own thread and
// io_context, so a test can drive a client on another. Answers are scripted per path; paths
// without a script get 404. Every connection serves one request and is then closed.
class ManagementDouble {
 public:
  // Plain HTTP.
  ManagementDouble();
  // HTTPS presenting `leaf` (see TestCA::issue).
  explicit ManagementDouble(const CertifiedKey& leaf);
  ~ManagementDouble();
  ManagementDouble(const ManagementDouble&) = delete;
  ManagementDouble& operator=(const ManagementDouble&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", or with https and the given host name for the TLS variant.
  std::string origin() const;
  std::string origin(std::string_view host) const;

  // The standing answer for a path (query ignored); replaces an earlier one.
  void answer(const std::string& path, Answer a);
  // A one-time answer for a path, used before the standing one, in the order queued.
  void answerOnce(const std::string& path, Answer a);

  std::vector<Recorded> requests() const;
  // Wait at most `timeout` until `count` requests have arrived, or until `count` TLS handshakes
  // have failed (the client refused the server, or the reverse).
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForFailedHandshakes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Server;
  Answer next(const std::string& target);
  void record(Recorded r);
  void handshakeFailed();
  void start();

  std::shared_ptr<boost::asio::ssl::context> tls_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> once_;
  std::vector<Recorded> requests_;
  std::size_t failedHandshakes_ = 0;
  std::uint16_t port_ = 0;
  boost::asio::io_context ioc_;
  std::thread thread_;
};

}  // namespace quorvia::testing
