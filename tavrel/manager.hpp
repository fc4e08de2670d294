#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "tavrel/identity.hpp"
#include "tavrel/manager_profile.hpp"
#include "tavrel/network.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvia::tavrel {

inline constexpr const char* kUnreachableText =
    "Verwaltung nicht erreichbar; kein Fallback auf alte Server";
inline constexpr const char* kBadAnswerText = "Ungültige Verwaltungsantwort";
inline constexpr const char* kDevOriginText =
    "Entwicklungsserver nur explizit auf http://127.0.0.1:PORT";

// One request, from resolving the host to the last body byte, never takes longer.
inline constexpr std::chrono::seconds kRequestTimeout{8};
// Answers above this size are refused unread.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// The client of the management server's JSON API. Built once, then shared read-only; its
// operations may run concurrently on the event loop.
class Manager {
 public:
  // `base` is used as given; NewManager is the checked way to build one. `requestTimeout`
  // bounds each request as a whole.
  Manager(std::string base, Identity id, Clock::duration requestTimeout = kRequestTimeout);

  // Asks for a one-use activation code ("/api/device/start", platform "mac").
  asio::awaitable<Result<tavrel::Status>> Start(const Context& ctx) const;
  // Polls state and binding ("/api/device/profile").
  asio::awaitable<Result<tavrel::Status>> Status(const Context& ctx) const;
  // Reports the detected site network ("/api/device/network").
  asio::awaitable<Error> ReportNetwork(const Context& ctx, const Network& network,
                                       const Profile& profile, bool ethernet) const;

  // The one request routine: adds the identity fields to `fields`, posts them as JSON and
  // returns the validated answer. Takes its arguments by value so that they outlive the caller's
  // temporaries while the coroutine runs.
  asio::awaitable<Result<tavrel::Status>> request(const Context& ctx, std::string path,
                                                  json::Map fields) const;

  const std::string& base() const { return base_; }
  const Identity& identity() const { return id_; }

 private:
  std::string base_;
  Identity id_;
  Clock::duration requestTimeout_;
  // The TLS context with its trust store, loaded at the first HTTPS request and then shared by
  // all of them; or why it could not be loaded, which every HTTPS request then reports. Not
  // loaded at start-up: reading the system's certificates would hold back the launch line.
  const Result<std::shared_ptr<asio::ssl::context>>& trustContext() const;
  mutable std::optional<Result<std::shared_ptr<asio::ssl::context>>> tls_;
};

// Builds the manager for the configured management origin, or for an explicit development
// origin of the form http://127.0.0.1:PORT.
Result<std::shared_ptr<const Manager>> NewManager(const Identity& id, const std::string& devOrigin,
                                                  Clock::duration requestTimeout = kRequestTimeout);

}  // namespace quorvia::tavrel
