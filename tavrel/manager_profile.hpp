#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

// The management server's state record and the pool binding it carries, with validation.
namespace quorvia::tavrel {

// A list that remembers whether it was absent (null) or present ([] when empty), so that
// encoding is exact. Both forms count as empty everywhere else.
template <class T>
struct List {
  std::vector<T> items;
  bool present = false;
};

struct Target {
  std::string ID;            // "id"
  std::string Alias;         // "alias"
  std::string Address;       // "address"
  List<std::int64_t> Ports;  // "ports"
};

struct EthernetPolicy {
  std::string MAC;  // "mac"
};

struct Policy {
  std::optional<std::string> LAN;          // "lan_cidr", null when absent
  List<Target> Targets;                    // "targets"
  List<std::string> Services;              // "services"
  std::optional<EthernetPolicy> Ethernet;  // "ethernet", omitted when absent
};

struct Profile {
  std::string Pool;          // "pool_id"
  std::string Endpoint;      // "endpoint"
  std::string Instance;      // "instance_id"
  std::string Site;          // "site_id"
  std::string Connector;     // "connector_id"
  std::int64_t Version = 0;  // "config_version"
  tavrel::Policy Policy;     // "policy"
  double ValidUntil = 0;     // "valid_until", Unix seconds

  // No error when the binding passes every rule for this connector identifier.
  Error Validate(std::string_view expectedConnector) const;
  // Validate as of the given Unix time in whole seconds.
  Error validateAt(std::string_view expectedConnector, std::int64_t nowSeconds) const;
};

struct Status {
  std::string State;                       // "state"
  std::string Code;                        // "code", omitted when empty
  double Expires = 0;                      // "expires", omitted when zero
  std::optional<tavrel::Profile> Profile;  // "profile", omitted when absent
};

// Lenient decoding under the system-wide JSON rules; a wrong value type is an error.
Result<Status> decodeStatus(const json::Value& v);
Result<Profile> decodeProfile(const json::Value& v);

// Deterministic encodings: declared field order, compact. Two bindings are equal when their
// encodings are equal byte for byte.
void encode(json::Writer& w, const Profile& p);
void encode(json::Writer& w, const Status& s);
Result<std::string> encodeProfile(const Profile& p);
Result<std::string> encodeStatus(const Status& s);

// The relay endpoint of a pool in the fixed pool table, or nullopt for any other name.
std::optional<std::string> poolEndpoint(std::string_view pool);

// For length > 0: exactly that many lower-case hex characters. For length 0: "pool01" or "pool02".
bool hexID(std::string_view text, std::size_t length);
// ^[a-z0-9][a-z0-9_-]{0,63}$
bool validIdentifier(std::string_view text);
// "02:" and five lower-case hex pairs from SHA-256("quorvia-lan-v1:" + instance + ":" + site).
std::string SiteMAC(std::string_view instance, std::string_view site);

// Private IPv4 address (10/8, 172.16/12, 192.168/16) in dotted decimal; IPv6 never counts.
bool isPrivateIPv4(std::string_view address);

}  // namespace quorvia::tavrel
