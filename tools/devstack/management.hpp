#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/manager_profile.hpp"

// The management server's bookkeeping for the development stack: pairing codes, confirmation
// and the pool binding of each confirmed client. Transport-free, so that the HTTP front and the
// admin page share one instance; every member is safe to call from any thread.
namespace quorvia::devstack {

// How long a pairing code may wait for its confirmation.
inline constexpr std::int64_t kCodeLifetimeSeconds = 600;
// How long a binding stays valid. It is fixed when the binding changes, never on a poll, because
// the connector restarts its pool session whenever the binding's encoding changes.
inline constexpr std::int64_t kBindingLifetimeSeconds = 7 * 24 * 3600;
// Request bodies are small JSON objects; anything larger is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 16384;

// The wall clock in Unix seconds, the management's default clock.
std::int64_t unixNow();

// One answer of the management API.
struct Reply {
  unsigned status = 200;
  std::string body;  // JSON for 200, a short plain text otherwise
};

// A pairing that waits for its confirmation.
struct PendingPairing {
  std::string code;
  std::string connector;
  std::int64_t requested = 0;  // Unix seconds
  std::int64_t expires = 0;
};

class Management {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  // `makeID` returns 32 lower-case hex digits (instance and site identifiers), `makeCode` the
  // 64-character pairing codes.
  Management(Clock clock, std::function<std::string()> makeID,
             std::function<std::string()> makeCode);
  // Real clock and the system's random source.
  Management();

  // One POST to the management API: path and raw body in, status and body out.
  Reply handle(const std::string& path, const std::string& body);

  // Pairings waiting for confirmation whose code has not expired, oldest first.
  std::vector<PendingPairing> pending() const;
  // Confirms the pairing whose code equals `which`, or starts with it when at least 8
  // characters are given and only one code matches, or every pending pairing for "all". A
  // pasted activation link is accepted too (everything after "#code="). Returns how many
  // pairings were confirmed, or an error text.
  struct Confirmed {
    int count = 0;
    std::string error;
  };
  Confirmed confirm(std::string which);

  // The binding of a confirmed client, as the API would send it.
  std::optional<tavrel::Profile> binding(const std::string& connector) const;

 private:
  struct Client {
    std::string secretHash;  // hex SHA-256 of the credential
    bool confirmed = false;
    std::string code;
    std::int64_t requested = 0;
    std::int64_t expires = 0;
    tavrel::Profile profile;
  };

  Reply start(Client* client, const std::string& connector, const std::string& secret);
  Reply status(const Client& client) const;
  Reply report(Client& client, const std::string& cidr, std::int64_t expectedVersion);
  void confirmLocked(Client& client, const std::string& connector);

  Clock clock_;
  std::function<std::string()> makeID_;
  std::function<std::string()> makeCode_;
  mutable std::mutex mu_;
  std::map<std::string, Client> clients_;  // by connector identifier
};

// "a.b.c.d/n" with n <= 30, no host bits set, inside 10/8, 172.16/12 or 192.168/16.
bool canonicalPrivateNetwork(const std::string& cidr);

}  // namespace quorvia::devstack
