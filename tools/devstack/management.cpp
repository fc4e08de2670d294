/*
 * Answers the three management endpoints through which a connector pairs and reports its network,
 * and confirms waiting pairings for the admin side. A request passes path, size and field checks
 * before the mutex is taken; under it the client is looked up by connector identifier, its secret
 * compared and a private handler run. A client is pending while it has a code and an expiry, and
 * confirmed once it has a profile; a new start takes it back to pending. The private handlers
 * expect the mutex to be held already. It is not recursive, so they must not call the public
 * members.
 */
#include "tools/devstack/management.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"

namespace quorvia::devstack {
namespace {

namespace json = boost::json;

// The stack cannot do without randomness any more than the connector can.
std::string randomOrDie(std::size_t bytes) {
  auto hex = randomHex(bytes);
  if (!hex.ok()) {
    std::fputs("secure randomness unavailable\n", stderr);
    // Ends the process because the generators built on this return a plain string and have no way
    // to report a failure.
    std::exit(1);
  }
  return hex.value;
}

// Turns the 32 digest bytes into 64 hex digits. Clients are stored with this value, so the secret
// itself is not kept.
std::string hashHex(const std::string& secret) {
  auto digest = sha256(secret);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Reply text(unsigned status, std::string body) {
  return Reply{status, std::move(body) + "\n"};
}

// Pairing states such as "unpaired" or "expired" travel in the body with status 200; a 500 means
// that the encoding itself failed.
Reply encoded(const tavrel::Status& s) {
  auto body = tavrel::encodeStatus(s);
  if (!body.ok()) return text(500, "cannot encode answer: " + body.err.message());
  return Reply{200, std::move(body.value)};
}

// The request's fields; only strings and integers are looked at.
struct Fields {
  std::string connector;
  std::string secret;
  std::optional<std::string> cidr;
  std::optional<std::int64_t> expectedVersion;
  bool ethernet = false;
};

std::optional<Fields> readFields(const std::string& body, std::string& why) {
  boost::system::error_code ec;
  // The error_code overload reports malformed JSON through ec, so bad input ends as a 400 and not
  // as an exception.
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    why = "body is not a JSON object";
    return std::nullopt;
  }
  Fields f;
  const auto& o = v.get_object();
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
  };
  // An absent field and one of the wrong type both become an empty string, which leaves the
  // decision to the hexID check below.
  f.connector = str("connector_id").value_or("");
  f.secret = str("secret").value_or("");
  f.cidr = str("lan_cidr");
  // A version sent as "1" or 1.0 is not an int64 and counts as absent.
  if (auto it = o.find("expected_version"); it != o.end() && it->value().is_int64()) {
    f.expectedVersion = it->value().get_int64();
  }
  // Only the literal true sets the flag; 1 or "true" leaves it false.
  if (auto it = o.find("ethernet"); it != o.end()) f.ethernet = it->value() == json::value(true);
  if (!tavrel::hexID(f.connector, 32) || !tavrel::hexID(f.secret, 64)) {
    why = "connector_id or secret missing or malformed";
    return std::nullopt;
  }
  return f;
}

}  // namespace

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool canonicalPrivateNetwork(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = cidr.substr(0, slash);
  const std::string bitsText = cidr.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops at the first non-digit without an error, so comparing end with the end of the
  // text is what rejects "24x". A leading zero is refused as in "08", while a lone "0" passes this
  // step.
  if (ec != std::errc{} || end != bitsText.data() + bitsText.size() || bitsText.empty() ||
      bits > 30 || (bitsText.size() > 1 && bitsText[0] == '0'))
    return false;
  in_addr in{};
  if (::inet_pton(AF_INET, addr.c_str(), &in) != 1) return false;
  const std::uint32_t a = ntohl(in.s_addr);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  if ((a & ~mask) != 0) return false;
  // The text must be the canonical spelling, as the connector reports it.
  char back[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in, back, sizeof back) == nullptr || addr != back) return false;
  return tavrel::isPrivateIPv4(addr);
}

// All three functions are called with the mutex held, so none of them may call back into this
// object.
Management::Management(Clock clock, std::function<std::string()> makeID,
                       std::function<std::string()> makeCode)
    : clock_(std::move(clock)), makeID_(std::move(makeID)), makeCode_(std::move(makeCode)) {}

Management::Management()
    : Management(
          unixNow, [] { return randomOrDie(16); }, [] { return randomOrDie(32); }) {}

Reply Management::handle(const std::string& path, const std::string& body) {
  if (path != "/api/device/start" && path != "/api/device/profile" && path != "/api/device/network")
    return text(404, "not found");
  if (body.size() > kMaxRequestBytes) return text(413, "request too large");
  std::string why;
  auto f = readFields(body, why);
  if (!f) return text(400, why);

  std::lock_guard lock(mu_);
  auto it = clients_.find(f->connector);
  // An unknown connector has nothing to compare with; its first start stores the hash of the
  // secret it brings. From then on, requests for that identifier need the same secret.
  if (it != clients_.end() && !constantTimeEqual(it->second.secretHash, hashHex(f->secret))) {
    return text(403, "wrong secret for this connector");
  }
  Client* client = it == clients_.end() ? nullptr : &it->second;
  // Start goes before the null check because it is the one handler that may create the client.
  if (path == "/api/device/start") return start(client, f->connector, f->secret);
  if (client == nullptr) return encoded(tavrel::Status{"unpaired", {}, 0, std::nullopt});
  if (path == "/api/device/profile") return status(*client);
  if (f->ethernet) return text(400, "this stack has no Ethernet sites");
  if (!f->cidr || !f->expectedVersion) return text(400, "lan_cidr and expected_version required");
  return report(*client, *f->cidr, *f->expectedVersion);
}

// Every start begins a new pairing: a fresh code, and the client waits for confirmation again.
Reply Management::start(Client* client, const std::string& connector, const std::string& secret) {
  if (client == nullptr) {
    // A std::map never moves its elements, so this pointer stays valid. An existing client keeps
    // its hash, which handle() has already compared.
    client = &clients_[connector];
    client->secretHash = hashHex(secret);
  }
  const std::int64_t now = clock_();
  // The old profile stays in place but is out of reach, since status(), report() and binding()
  // test this flag first. The old code stops matching as soon as it is replaced.
  client->confirmed = false;
  client->code = makeCode_();
  client->requested = now;
  client->expires = now + kCodeLifetimeSeconds;
  return encoded(
      tavrel::Status{"pending", client->code, static_cast<double>(client->expires), std::nullopt});
}

Reply Management::status(const Client& client) const {
  if (client.confirmed) return encoded(tavrel::Status{"ready", {}, 0, client.profile});
  // Expiry is worked out on each poll and not stored. A start at 1000 expires at 1600, and 1600
  // itself already counts as expired, the same boundary as in pending() and confirm().
  const bool expired = clock_() >= client.expires;
  return encoded(tavrel::Status{expired ? "expired" : "pending", {}, 0, std::nullopt});
}

Reply Management::report(Client& client, const std::string& cidr, std::int64_t expectedVersion) {
  if (!client.confirmed) return text(409, "connector not paired yet");
  // Guards against reports based on an outdated binding: after a change from version 1 to 2, a
  // report that still expects 1 gets a 409.
  if (expectedVersion != client.profile.Version) return text(409, "binding version changed");
  if (!canonicalPrivateNetwork(cidr)) return text(400, "lan_cidr is not a private IPv4 network");
  auto& policy = client.profile.Policy;
  // The connector also reports when the binding lists targets; this stack never lists any, so
  // an unchanged network leaves the binding as it is.
  if (policy.LAN != cidr) {
    policy.LAN = cidr;
    client.profile.Version += 1;
    client.profile.ValidUntil = static_cast<double>(clock_() + kBindingLifetimeSeconds);
  }
  return encoded(tavrel::Status{"ready", {}, 0, client.profile});
}

// The caller holds the mutex. The profile is built afresh and then moved in, so a network reported
// under an earlier pairing does not survive and the version begins at 1 again.
void Management::confirmLocked(Client& client, const std::string& connector) {
  tavrel::Profile p;
  p.Pool = "pool01";
  p.Endpoint = tavrel::poolEndpoint(p.Pool).value_or("");
  p.Instance = makeID_();
  p.Site = makeID_();
  p.Connector = connector;
  p.Version = 1;
  p.Policy.Targets.present = true;
  p.Policy.Services = {{"web"}, true};
  p.ValidUntil = static_cast<double>(clock_() + kBindingLifetimeSeconds);
  client.profile = std::move(p);
  client.confirmed = true;
  client.code.clear();
}

std::vector<PendingPairing> Management::pending() const {
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_();
  std::vector<PendingPairing> out;
  for (const auto& [connector, c] : clients_) {
    if (!c.confirmed && !c.code.empty() && now < c.expires) {
      out.push_back({c.code, connector, c.requested, c.expires});
    }
  }
  // The map yields clients in identifier order, and the stable sort keeps that order for pairings
  // requested in the same second.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.requested < b.requested; });
  return out;
}

Management::Confirmed Management::confirm(std::string which) {
  // Skips the six characters of "#code=", so a link ending in "#code=abc" leaves "abc".
  if (auto at = which.find("#code="); at != std::string::npos) which = which.substr(at + 6);
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_();
  // Matches are collected before anything changes, so an ambiguous prefix confirms nothing. The
  // pointers hold because the lock is kept and no client is added or removed meanwhile.
  std::vector<std::pair<const std::string*, Client*>> matches;
  for (auto& [connector, c] : clients_) {
    if (c.confirmed || c.code.empty() || now >= c.expires) continue;
    const bool match = which == "all" || c.code == which ||
                       (which.size() >= 8 && c.code.compare(0, which.size(), which) == 0);
    if (match) matches.emplace_back(&connector, &c);
  }
  if (which.empty()) return {0, "no code given"};
  if (matches.empty()) {
    return {0, which == "all" ? "no pairing is waiting" : "no waiting pairing has this code"};
  }
  if (which != "all" && matches.size() > 1) return {0, "the code prefix is not unique"};
  for (auto& [connector, c] : matches) confirmLocked(*c, *connector);
  return {static_cast<int>(matches.size()), {}};
}

std::optional<tavrel::Profile> Management::binding(const std::string& connector) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(connector);
  if (it == clients_.end() || !it->second.confirmed) return std::nullopt;
  // Returns a copy, which the caller can read without the lock.
  return it->second.profile;
}

}  // namespace quorvia::devstack
