/*
 * Runs a small HTTP server for tests on a thread of its own. The constructor opens a loopback port
 * that the system picks, queues the serving coroutine and then starts the thread. Requests are
 * handled there, while the test's thread reads the recorded targets under a mutex.
 */
#include "tests/desktop/page_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>

#include "tools/devstack/http.hpp"

namespace quorvia::testing {

namespace devstack = quorvia::devstack;
namespace http = devstack::http;

PageServer::PageServer(Page page) : page_(std::move(page)), acceptor_(ioc_) {
  boost::system::error_code ec;
  acceptor_ = devstack::listenLoopback(ioc_.get_executor(), 0, ec);
  if (ec) throw std::runtime_error("page server: " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  auto handler = [this](const devstack::Request& req) {
    std::string target(req.target());
    {
      // The lock ends before page_ runs, so a page function may itself call targets() without a
      // deadlock.
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    auto res = devstack::reply(req, http::status::ok, "text/html; charset=utf-8", page_(target));
    res.set(http::field::cache_control, "no-store");
    return res;
  };
  boost::asio::co_spawn(ioc_, devstack::serveHttp(acceptor_, handler), boost::asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

PageServer::~PageServer() {
  // Posted so that closing and stopping run on the server's thread, which is the one using
  // acceptor_; join() then waits for run() to return.
  boost::asio::post(ioc_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ioc_.stop();
  });
  thread_.join();
}

std::vector<std::string> PageServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

bool PageServer::waitFor(const std::string& target, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes before the clock, so a limit of zero still looks once.
  do {
    auto seen = targets();
    if (std::find(seen.begin(), seen.end(), target) != seen.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace quorvia::testing
