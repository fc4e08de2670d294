#pragma once

// The connector's controller: pairing state, the pool binding, the approved site network, the
// one pool session and the instance UI proxy, driven by a polling loop and by the local control
// API (app_http.hpp).
//
// Concurrency. An App lives on one event-loop thread; its tasks are coroutines there. Its two
// locks map as follows:
//   - `operations` (one polling cycle or one page action, across network waits): an AsyncMutex.
//   - `mu` (every field that changes after New): a stretch of code without a suspension point.
//     Members named ...Locked must be called from such a stretch and never suspend. Closing a
//     session or the proxy inside it only starts the close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/async_mutex.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task_group.hpp"
#include "internal/poolapp/app_http.hpp"
#include "internal/poolapp/observer.hpp"
#include "tavrel/identity.hpp"
#include "tavrel/lan.hpp"
#include "tavrel/manager.hpp"
#include "tavrel/manager_profile.hpp"
#include "tavrel/session.hpp"

namespace quorvia::poolapp {

inline constexpr const char* kUnpairedText = "Client im Kundenportal verbinden.";
inline constexpr const char* kReportedText = "Kundennetz wird automatisch verbunden …";
inline constexpr const char* kEthernetText =
    "Dieser Standort benötigt den installierten Corvel-/Dravo-LAN-Dienst";
inline constexpr const char* kProxyFailedText =
    "Lokaler Oberflächenzugang konnte nicht gestartet werden";
// Why the controller closed a session, as a watcher learns it.
inline constexpr const char* kEndUnpairedText = "Kopplung aufgehoben";
inline constexpr const char* kEndBindingText = "Poolbindung geändert";
inline constexpr const char* kEndNetworkText = "Standortnetz nicht mehr freigegeben";
inline constexpr const char* kEndStoppingText = "Dienst wird beendet";

inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr std::chrono::seconds kNetworkWatchInterval{1};
// How long Run waits, once its context has ended, for the tasks it started. They end with the
// context by design, so only a fault reaches this bound.
inline constexpr std::chrono::seconds kRunEndLimit{3};

using tavrel::ConnPtr;

// How often the controller polls and looks at the site network, and the seams of the pool
// sessions it opens: production's unless the creator passes others. The observer, if any,
// learns every change of the controller's View; the network watch's tick also looks at the
// session's role, so a role change reaches it within that interval.
struct Options {
  Clock::duration pollInterval = kPollInterval;
  Clock::duration networkWatchInterval = kNetworkWatchInterval;
  tavrel::Seams session;
  std::shared_ptr<Observer> observer;
};

// The instance UI proxy as the controller holds it.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // The address that opens the instance's web interface in the browser.
  virtual std::string LaunchURL() const = 0;
  // Closes the proxy's server; safe to call more than once.
  virtual void Close() = 0;
  // Closes, then waits until the proxy's own tasks have returned or ctx has ended. A proxy
  // that starts no task of its own needs nothing more than Close.
  virtual asio::awaitable<void> Shutdown(const Context& ctx);
};

// Opens a stream to the instance's web service through the current pool session.
using StreamOpener = std::function<asio::awaitable<Result<ConnPtr>>(const Context&)>;
// Starts an instance UI proxy that reaches the instance through the opener.
using ProxyFactory =
    std::function<Result<std::shared_ptr<Proxy>>(asio::any_io_executor, StreamOpener)>;

// Wraps any proxy type with LaunchURL() and Close(), and Shutdown(ctx) where it has one, for the
// controller; what Close and Shutdown return is not looked at.
template <class P>
std::shared_ptr<Proxy> adaptProxy(std::shared_ptr<P> p) {
  struct Adapter : Proxy {
    explicit Adapter(std::shared_ptr<P> q) : inner(std::move(q)) {}
    std::string LaunchURL() const override { return inner->LaunchURL(); }
    void Close() override { inner->Close(); }
    asio::awaitable<void> Shutdown(const Context& ctx) override {
      if constexpr (requires(P & proxy, const Context& c) { proxy.Shutdown(c); }) {
        co_await inner->Shutdown(ctx);
      } else {
        inner->Close();
      }
    }
    std::shared_ptr<P> inner;
  };
  return std::make_shared<Adapter>(std::move(p));
}
template <class P>
std::shared_ptr<Proxy> adaptProxy(std::unique_ptr<P> p) {
  return adaptProxy(std::shared_ptr<P>(std::move(p)));
}

// Shared by two owners: the run mode that made it, and its own tasks and the callbacks it hands
// to the session and the proxy, which may still run while the mode lets go of it.
class App : public std::enable_shared_from_this<App> {
  struct Private {};

 public:
  using ManagerPtr = std::shared_ptr<const tavrel::Manager>;

  // Draws the page token; fails with the random source's error when it cannot. `host` is
  // "127.0.0.1:" and the port of the local control server, empty in headless mode. Without a
  // factory no instance UI proxy is started.
  static Result<std::shared_ptr<App>> New(ManagerPtr manager, std::string installation,
                                          std::string credential, std::string host,
                                          ProxyFactory proxies = {}, Options options = {});

  App(Private, ManagerPtr manager, tavrel::Identity id, std::string host, std::string token,
      ProxyFactory proxies, Options options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // "http://" + host + "/#" + token.
  std::string LaunchURL() const;
  const std::string& token() const { return token_; }
  const std::string& host() const { return host_; }

  // The polling loop; returns once ctx has ended, after closing the session and the proxy and
  // once the tasks it started, the sessions' included, have returned.
  asio::awaitable<void> Run(Context ctx);

  // The local control API (app_http.cpp).
  asio::awaitable<Response> ServeHTTP(Request req, Context ctx);

 private:
  asio::awaitable<void> watchNetwork(Context ctx);
  asio::awaitable<void> cycle(const Context& ctx);
  asio::awaitable<void> connect();
  // Owns one session from its start: forgets it once it has ended, waits for the rest of its
  // tasks, then frees it.
  asio::awaitable<void> watchSession(tavrel::SessionPtr s);

  // Findings of one cycle's network evaluation.
  struct Evaluation {
    std::string message;
    tavrel::ApprovalPtr approval;
    std::optional<tavrel::Network> reported;  // reported, and not yet allowed by the binding
    bool blocked = false;
  };
  asio::awaitable<Evaluation> evaluate(const Context& ctx, const tavrel::Status& status);
  void applyLocked(const Result<tavrel::Status>& status, Evaluation found);
  // Closes the current session, if any, for `reason`, which the observer learns.
  void closeSessionLocked(const std::string& reason);
  // Tells the observer, if the view has changed since it last heard.
  void reportLocked();
  View viewLocked();

  // The callbacks connect hands out.
  tavrel::AcceptNetworkFunc networkDial();
  tavrel::AcceptEthernetFunc ethernetAccept();
  StreamOpener streamOpener();
  static asio::awaitable<Result<ConnPtr>> dialThrough(std::weak_ptr<App> app, Context ctx,
                                                      std::string host, std::int64_t port,
                                                      std::string protocol);
  static asio::awaitable<Result<ConnPtr>> openThrough(std::weak_ptr<App> app, Context ctx);
  static asio::awaitable<Result<ConnPtr>> acceptEthernetThrough(std::weak_ptr<App> app);

  // State document and actions of the local control API (app_http.cpp).
  Result<std::string> stateDocumentLocked();
  asio::awaitable<Response> pair(const Context& ctx, Response res);
  void selectNetwork(const std::string& network);

  AsyncMutex operations_;
  const ManagerPtr manager_;
  const tavrel::Identity id_;
  const std::string host_;
  const std::string token_;
  const ProxyFactory proxies_;
  const Options options_;

  // Guarded by `mu`.
  tavrel::Status state_;
  std::string message_;
  std::string activation_;
  tavrel::Session* session_ = nullptr;  // the current session; its watch owns it
  std::shared_ptr<Proxy> proxy_;
  tavrel::ApprovalPtr approval_;
  bool connecting_ = false;
  std::string preferred_;
  std::optional<Context> ctx_;
  std::optional<tavrel::Network> reported_;
  SessionEnd ended_ = SessionEnd::none;
  std::string endReason_;
  std::optional<View> reportedView_;  // what the observer last heard
  // The network watch and a watch per session made, which waits for that session's tasks.
  TaskGroup tasks_;
};

}  // namespace quorvia::poolapp
