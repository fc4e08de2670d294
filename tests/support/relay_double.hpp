#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.hpp"

// The pool relay's side of the pool session, over real TLS WebSockets on 127.0.0.1, for tests,
// benchmarks and as a development relay. It runs on its own thread with its own io_context;
// every public member may be called from any thread.
namespace quorvia::testing {

// One message the relay sends.
struct Outgoing {
  std::string text;
  bool binary = false;
  std::chrono::milliseconds delay{0};  // waits this long before writing, without blocking reads
};

// One message the relay received, with the fields the relay looks at already picked out.
struct Incoming {
  int connection = 0;  // 1 for the first accepted connection
  std::string text;
  bool binary = false;
  std::string type;  // "type", empty when the message is not a JSON object with a string type
  std::string nonce;
  std::string id;
};

// The upgrade request of one connection attempt.
struct UpgradeRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated header keeps the last
};

// A role frame as the relay writes it.
std::string roleFrame(const std::string& nonce, const std::string& role, std::int64_t generation,
                      std::int64_t ttlMs, std::int64_t heartbeatMs = 5000);
std::string activeFrame(const std::string& nonce, std::int64_t generation = 1,
                        std::int64_t ttlMs = 15000);
std::string standbyFrame(const std::string& nonce);

class RelayDouble {
 public:
  enum class Upgrade { accept, refuse, redirect };

  // Serves a certificate for `dnsNames` issued by `ca`.
  RelayDouble(const TestCA& ca, std::vector<std::string> dnsNames);
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  std::uint16_t port() const { return port_; }

  // How later upgrade requests are answered: switch to WebSocket, 403, or a 302 redirect.
  void setUpgrade(Upgrade u);

  // Answers the n-th heartbeat (0-based, counted over all connections) with the returned
  // messages; by default every heartbeat gets an active grant of generation 1, 15 s.
  using HeartbeatScript = std::function<std::vector<Outgoing>(const std::string& nonce, int n)>;
  void answerHeartbeats(HeartbeatScript script);

  // Called for every other received message; its result is sent back in order.
  using FrameScript = std::function<std::vector<Outgoing>(const Incoming&)>;
  void onFrame(FrameScript script);

  // Sends on the latest connection; false when there is none.
  bool send(Outgoing m);

  std::vector<UpgradeRequest> upgrades() const;
  std::vector<Incoming> received() const;
  std::vector<Incoming> received(const std::string& type) const;
  int heartbeats() const;
  int connections() const;
  // Connections that have ended, and the close code each one's peer sent (0 for none: the
  // connection was simply dropped).
  std::vector<int> closeCodes() const;

  // Blocks the calling thread until pred holds for the recorded state or the time is up.
  bool waitFor(std::function<bool(const RelayDouble&)> pred, std::chrono::milliseconds limit);

 private:
  struct Server;
  struct Connection;
  friend struct Connection;
  friend struct Server;

  void record(Incoming in);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Upgrade upgrade_ = Upgrade::accept;
  HeartbeatScript heartbeatScript_;
  FrameScript frameScript_;
  std::vector<UpgradeRequest> upgrades_;
  std::vector<Incoming> received_;
  std::vector<int> closeCodes_;
  int heartbeats_ = 0;
  int connections_ = 0;

  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Polls pred on the caller's executor every few milliseconds until it holds or the time is up;
// for coroutine tests whose event loop must keep running while they wait.
boost::asio::awaitable<bool> eventually(std::function<bool()> pred,
                                        std::chrono::milliseconds limit);

// Suspends the calling coroutine for d.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d);

}  // namespace quorvia::testing
