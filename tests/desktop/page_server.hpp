#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::testing {

// An HTTP server on 127.0.0.1 for the desktop app's tests, on a thread of its own: it answers
// every GET with the HTML that `page` returns for the target and remembers every target asked
// for, in order.
class PageServer {
 public:
  using Page = std::function<std::string(const std::string& target)>;
  explicit PageServer(Page page);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets() const;
  // Waits at most `limit` for a request for `target`.
  bool waitFor(const std::string& target, std::chrono::milliseconds limit) const;

 private:
  Page page_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace quorvia::testing
