#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"
#include "tools/devstack/bridge.hpp"
#include "tools/devstack/forward.hpp"
#include "tools/devstack/http.hpp"
#include "tools/devstack/management.hpp"
#include "tools/devstack/web.hpp"

// The whole hosted service on loopback for development: management server, admin page, the
// pool relay (behind the fixed pool ports) and the instance's web interface behind "web".
namespace quorvia::devstack {

// What the stack's relay offers for the stream window extension unless told otherwise.
inline constexpr std::int64_t kDefaultStreamWindow = 4194304;

// The value of --stream-window: "off" (0) or a window in (65536, 16777216]; nullopt for
// anything else.
std::optional<std::int64_t> parseStreamWindowSetting(const std::string& text);

struct Options {
  std::string stateDir;              // the CA file and devstack.env go here
  std::uint16_t managementPort = 0;  // 0: any free port
  std::uint16_t adminPort = 0;       // 0: any free port
  std::uint16_t pool01Port = 9441;   // 0: no listener; reach the relay at relayPort()
  std::uint16_t pool02Port = 9442;   // 0: no listener
  std::string netns;                 // also serve inside this network namespace
  std::int64_t streamWindow = kDefaultStreamWindow;  // the relay's largest; 0: fixed windows
  std::function<void(const std::string&)> note;      // hears key=value lines after start
};

// Name of the file in the state directory that holds the start-up lines while the stack runs.
inline constexpr const char* kEnvFile = "devstack.env";
inline constexpr const char* kCAFile = "ca.pem";

class DevStack {
 public:
  // Starts every part on `ex` (the relay has its own thread); the stack serves once the
  // executor's event loop runs.
  static Result<std::unique_ptr<DevStack>> Start(asio::any_io_executor ex, Options options);
  ~DevStack();
  DevStack(const DevStack&) = delete;
  DevStack& operator=(const DevStack&) = delete;

  // Closes every listener and connection; safe to call twice. Run on the stack's event loop.
  void stop();

  std::string managementOrigin() const;  // http://127.0.0.1:PORT, the connector's --dev-api
  std::string adminAddress() const;      // http://127.0.0.1:PORT/
  std::string caFile() const;
  std::uint16_t relayPort() const { return relay_->port(); }
  std::uint16_t webPort() const { return web_->port(); }
  Management& management() { return management_; }
  testing::RelayDouble& relay() { return *relay_; }
  // The start-up lines, key=value, in the order printed.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  explicit DevStack(asio::any_io_executor ex, Options options);
  Error start();
  Error listenPools();
  Error listenInNamespace();
  Error writeState();
  Response admin(const Request& req);

  asio::any_io_executor ex_;
  Options options_;
  Management management_;
  testing::TestCA ca_;
  std::unique_ptr<NetnsSockets> ns_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<testing::RelayDouble> relay_;
  std::unique_ptr<WebBridge> bridge_;
  tcp::acceptor managementAcceptor_;
  tcp::acceptor adminAcceptor_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
  std::unique_ptr<Mirror> mirror_;
  std::uint16_t managementPort_ = 0;
  std::uint16_t adminPort_ = 0;
  std::vector<std::string> lines_;
  bool stopped_ = false;
};

// The admin page's HTML for the given pending pairings.
std::string adminPage(const std::vector<PendingPairing>& pending, std::int64_t now);

// Asks the running stack whose state directory is `stateDir` to confirm `which` (a code, a code
// prefix, an activation link or "all"); returns its answer line or an error.
Result<std::string> confirmViaAdmin(const std::string& stateDir, const std::string& which);

}  // namespace quorvia::devstack
