#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/json.hpp"
#include "internal/poolapp/app.hpp"
#include "tests/support/management_double.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::poolapp::test {

using namespace std::chrono_literals;

inline const std::string kInstallation = "0123456789abcdef0123456789abcdef";
inline const std::string kCredential =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kInstance(32, 'a');
inline const std::string kSite(32, 'b');
inline const std::string kHost = "127.0.0.1:4321";
// 2100-01-01, so that bindings stay valid for the tests' lifetime.
inline constexpr std::int64_t kValidUntil = 4102444800;

// Stops a coroutine test body when a condition fails (ASSERT_* cannot return from coroutines).
#define CO_REQUIRE(cond)                      \
  do {                                        \
    if (!(cond)) {                            \
      ADD_FAILURE() << "required: " << #cond; \
      co_return;                              \
    }                                         \
  } while (false)

// The binding as the management server sends it. `lan` is the "lan_cidr" value as JSON text
// ("null" for none); `targets` the "targets" value as JSON text.
struct Binding {
  std::int64_t version = 3;
  std::int64_t validUntil = kValidUntil;
  std::string lan = R"("192.168.1.0/24")";
  std::string targets = "[]";
  bool ethernet = false;

  std::string json() const;
};

// {"state": state, "profile": binding}, or without a profile.
std::string statusJSON(const std::string& state, const std::optional<Binding>& binding);

// A request that passes every check of the local API for `app`: Host, token, and for POST the
// Origin and Content-Type with the given body.
Request apiRequest(const App& app, const std::string& method, const std::string& path,
                   const std::string& body = "{}");

// Runs the coroutine made by make() on a fresh event loop in the calling thread until it and
// everything it started have ended, or the limit passes.
void runLoop(std::function<asio::awaitable<void>(asio::io_context&)> make,
             std::chrono::seconds limit = 30s);

// The answer of one ServeHTTP call.
asio::awaitable<Response> serve(App& app, Request req);

// GET /api/state, parsed; a null value (and a test failure) when the answer is not a document.
asio::awaitable<json::Value> stateOf(App& app);

// One member of a parsed state document: a string's text, "true"/"false", or "null".
std::string member(const json::Value& doc, const std::string& key);

// A proxy double that only reports its address, for the controller's bookkeeping of it.
struct FakeProxy : Proxy {
  explicit FakeProxy(std::string u) : url(std::move(u)) {}
  std::string LaunchURL() const override { return url; }
  void Close() override { ++closed; }
  std::string url;
  int closed = 0;
};

// Everything one controller test runs with, made inside the site namespace.
struct Env {
  asio::io_context* io = nullptr;
  std::unique_ptr<quorvia::testing::ManagementDouble> management;
  std::unique_ptr<quorvia::testing::RelayDouble> relay;
  std::shared_ptr<App> app;
  Context run;  // the controller's run context

  explicit Env(Context ctx) : run(std::move(ctx)) {}
  // Profile requests the management double has received so far.
  std::size_t polls() const;
};

// A site namespace with eth0 at 192.168.1.23/24 (a veth pair into a device namespace), a test
// CA for the relay's certificate, and a runner for the controller beside a test script.
class Site : public ::testing::Test {
 public:
  using Prepare = std::function<void(Env&)>;
  using Script = std::function<asio::awaitable<void>(Env&)>;

 protected:
  void SetUp() override;

  // In the site namespace: starts the doubles, lets `prepare` script them, starts Run of a new
  // App made with `options` (its sessions routed to the relay double) and the script beside it;
  // when the script ends, the run context ends and every task must wind down by itself.
  void run(const Options& options, Prepare prepare, Script script, ProxyFactory proxies = {});
  void run(Prepare prepare, Script script, ProxyFactory proxies = {}) {
    run(Options{}, std::move(prepare), std::move(script), std::move(proxies));
  }

  std::optional<testsupport::Netns> site_;
  std::optional<testsupport::Netns> device_;
  quorvia::testing::TestCA ca_;
  std::optional<quorvia::testing::ScopedCertFile> certFile_;
};

}  // namespace quorvia::poolapp::test
