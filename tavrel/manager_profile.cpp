/*
 * Turns the management server's JSON into Status and Profile records, checks a pool binding
 * against its rules and writes the records back as JSON. Decoding goes from decodeStatus down
 * through profile, policy and target, and stops at the first value of a wrong type; it does not
 * judge the values. That is left to Profile::Validate, which has to run before a decoded binding
 * is relied on. Encoding mirrors the decoders with a fixed key order, because bindings are
 * compared by their encoded bytes. The functions share constant tables but no changing state.
 */
#include "tavrel/manager_profile.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "quorvia/build_settings.hpp"

namespace quorvia::tavrel {
namespace {

constexpr const char* kBadBinding = "Ungültige oder abgelaufene Poolbindung";
constexpr const char* kBadPolicy = "Ungültige Standortpolicy";
constexpr const char* kBadLANIdentity = "Ungültige Standort-LAN-Identität";
constexpr const char* kBadEthernetNet = "Ungültiges Ethernet-Standortnetz";
constexpr const char* kBadTarget = "Ungültige Zielfreigabe";
constexpr const char* kBadPort = "Ungültiger Zielport";
constexpr const char* kBadService = "Ungültige Dienstfreigabe";

constexpr std::size_t kMaxTargets = 64;
constexpr std::size_t kMaxServices = 2;
constexpr std::size_t kMaxPorts = 16;
constexpr int kMaxEthernetPrefix = 30;

// ---- IPv4 text forms ----

// Strict dotted decimal: four parts of 1 to 3 digits, 0-255, no leading zeros.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Three digits at most keep the value below 1000, so the conversion below cannot overflow and
    // its result needs no check. "0" passes, "01" does not.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    addr = (addr << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return addr;
}

// The address has its first octet in the top byte. Host bits may be set in a parsed prefix; the
// constant ranges below have them zero.
struct IPv4Prefix {
  std::uint32_t addr;
  int bits;
};

// Takes 0 to 32 bits. Zero is a case of its own because shifting a 32-bit value by 32 is
// undefined. For 12 bits the shift is 20 and the mask 0xFFF00000.
std::uint32_t maskOf(int bits) {
  return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

bool inPrefix(std::uint32_t addr, IPv4Prefix p) {
  return (addr & maskOf(p.bits)) == p.addr;
}

constexpr std::array<IPv4Prefix, 3> kPrivateRanges{{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
}};
constexpr IPv4Prefix kAliasRange{0x0AC90000, 16};  // 10.201.0.0/16

bool isPrivate(std::uint32_t addr) {
  for (auto r : kPrivateRanges)
    if (inPrefix(addr, r)) return true;
  return false;
}

// "a.b.c.d/n" with a prefix length of 0-32 written without sign or leading zeros.
std::optional<IPv4Prefix> parseIPv4Prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIPv4(text.substr(0, slash));
  auto bitsText = text.substr(slash + 1);
  // At most two characters and no leading zero give a length one spelling: "/8" is read, "/08" and
  // "/024" are refused.
  if (!addr || bitsText.empty() || bitsText.size() > 2 ||
      (bitsText.size() > 1 && bitsText[0] == '0'))
    return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > 32)
    return std::nullopt;
  // Host bits are kept as written, so that checkEthernet can refuse a network that is not
  // canonical.
  return IPv4Prefix{*addr, bits};
}

// Every address of the network, not only its first, lies inside one private range; a canonical
// 10.0.0.0/7 or 192.168.0.0/15 would otherwise reach public addresses.
bool privateNetwork(IPv4Prefix p) {
  for (auto r : kPrivateRanges)
    if (p.bits >= r.bits && inPrefix(p.addr, r)) return true;
  return false;
}

// ---- Validation rules ----

bool bindingValid(const Profile& p, std::string_view expectedConnector, std::int64_t nowSeconds) {
  if (!hexID(p.Pool, 0)) return false;
  // The endpoint is compared as text with the pool table, so even an added trailing slash makes
  // the binding invalid.
  auto endpoint = poolEndpoint(p.Pool);
  if (!endpoint || p.Endpoint != *endpoint) return false;
  if (!hexID(p.Instance, 32) || !hexID(p.Site, 32)) return false;
  if (!hexID(p.Connector, 32) || p.Connector != expectedConnector) return false;
  if (p.Version < 1) return false;
  // The binding ends at ValidUntil itself: at second 100 a limit of 100 has expired, while 100.5
  // still holds. The default of 0 counts as long expired, and a NaN would fail the comparison too.
  return static_cast<double>(nowSeconds) < p.ValidUntil;
}

// Call this with Policy.Ethernet set, as it is dereferenced unchecked. The MAC is computed again
// from instance and site rather than taken from the server, and an Ethernet policy may not list
// targets as well.
Error checkEthernet(const Profile& p) {
  const auto& policy = p.Policy;
  if (!policy.LAN || policy.Ethernet->MAC != SiteMAC(p.Instance, p.Site) ||
      !policy.Targets.items.empty())
    return Error(kBadLANIdentity);
  auto prefix = parseIPv4Prefix(*policy.LAN);
  if (!prefix || !privateNetwork(*prefix) || prefix->bits > kMaxEthernetPrefix ||
      (prefix->addr & ~maskOf(prefix->bits)) != 0)
    return Error(kBadEthernetNet);
  return {};
}

// The caller passes the same set for every target of a policy, which is how a repeated ID is
// noticed. A null array element, decoded as an empty record, fails here on its empty ID.
Error checkTarget(const Target& t, std::set<std::string>& seen) {
  if (!validIdentifier(t.ID) || seen.count(t.ID) != 0) return Error(kBadTarget);
  auto address = parseIPv4(t.Address);
  auto alias = parseIPv4(t.Alias);
  // IPv6 forms parse as addresses elsewhere but can never be private or an alias here.
  if (!address || !alias || !isPrivate(*address) || !inPrefix(*alias, kAliasRange))
    return Error(kBadTarget);
  const auto& ports = t.Ports.items;
  if (ports.empty() || ports.size() > kMaxPorts) return Error(kBadTarget);
  // Ports stay 64-bit until this check, so 70000 is seen as it is and refused instead of being
  // wrapped into a valid port.
  for (auto port : ports)
    if (port < 1 || port > 65535) return Error(kBadPort);
  seen.insert(t.ID);
  return {};
}

Error checkServices(const std::vector<std::string>& services) {
  // The views point into the caller's list, which outlives the set. The insert reports a
  // duplicate, so "web" twice is refused; an empty list passes.
  std::set<std::string_view> seen;
  for (const auto& s : services) {
    if ((s != "web" && s != "mqtt") || !seen.insert(s).second) return Error(kBadService);
  }
  return {};
}

// Uses the wall clock, since ValidUntil is in Unix seconds. Setting the system clock therefore
// moves the moment a binding expires.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Decoding ----

Error decodeStrings(const json::Value* v, List<std::string>& out) {
  // Starting from a fresh list drops old contents. A null pointer leaves it marked absent, while
  // [] marks it present with no items. After an error the list may be partly filled, so callers
  // discard the record.
  out = {};
  if (!v) return {};
  if (v->kind() != json::Value::Kind::array) return Error("json: cannot decode list of strings");
  out.present = true;
  for (const auto& item : v->items()) {
    std::string s;
    // A null element becomes an empty string and keeps its place, so it still counts towards the
    // limits and is refused later as an unknown service.
    if (auto err = item.isNull() ? Error() : json::toString(item, s)) return err;
    out.items.push_back(std::move(s));
  }
  return {};
}

Error decodeInts(const json::Value* v, List<std::int64_t>& out) {
  out = {};
  if (!v) return {};
  if (v->kind() != json::Value::Kind::array) return Error("json: cannot decode list of integers");
  out.present = true;
  for (const auto& item : v->items()) {
    // A null element stays 0, which checkTarget refuses as a port.
    std::int64_t n = 0;
    if (auto err = item.isNull() ? Error() : json::toInt64(item, n)) return err;
    out.items.push_back(n);
  }
  return {};
}

// An element that is null decodes as the zero record, as an absent object would.
Result<Target> decodeTarget(const json::Value& v) {
  Target t;
  if (v.isNull()) return t;
  auto f = json::Fields::of(v);
  if (!f.ok()) return f.err;
  if (auto err = f.value.readString("id", t.ID)) return err;
  if (auto err = f.value.readString("alias", t.Alias)) return err;
  if (auto err = f.value.readString("address", t.Address)) return err;
  if (auto err = decodeInts(f.value.find("ports"), t.Ports)) return err;
  return t;
}

Error decodeTargets(const json::Value* v, List<Target>& out) {
  out = {};
  if (!v) return {};
  if (v->kind() != json::Value::Kind::array) return Error("json: cannot decode list of targets");
  out.present = true;
  for (const auto& item : v->items()) {
    auto t = decodeTarget(item);
    if (!t.ok()) return t.err;
    out.items.push_back(std::move(t.value));
  }
  return {};
}

Result<EthernetPolicy> decodeEthernet(const json::Value& v) {
  auto f = json::Fields::of(v);
  if (!f.ok()) return f.err;
  EthernetPolicy e;
  if (auto err = f.value.readString("mac", e.MAC)) return err;
  return e;
}

Result<Policy> decodePolicy(const json::Value* v) {
  Policy p;
  // A profile without a policy gets an empty one, with no targets, services or Ethernet, and that
  // passes the policy rules.
  if (!v) return p;
  auto f = json::Fields::of(*v);
  if (!f.ok()) return f.err;
  if (auto err = f.value.readOptionalString("lan_cidr", p.LAN)) return err;
  if (auto err = decodeTargets(f.value.find("targets"), p.Targets)) return err;
  if (auto err = decodeStrings(f.value.find("services"), p.Services)) return err;
  // The presence of the object is what switches Ethernet on. Even one without a MAC sets the
  // field, and checkEthernet then refuses it.
  if (const auto* e = f.value.find("ethernet")) {
    auto ethernet = decodeEthernet(*e);
    if (!ethernet.ok()) return ethernet.err;
    p.Ethernet = std::move(ethernet.value);
  }
  return p;
}

// ---- Encoding ----

void encodeStrings(json::Writer& w, const List<std::string>& list) {
  // Absent and empty must stay distinct, null against [], or a decoded binding would not encode
  // the same way again.
  if (!list.present) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : list.items) w.string(s);
  w.endArray();
}

void encodeInts(json::Writer& w, const List<std::int64_t>& list) {
  if (!list.present) {
    w.null();
    return;
  }
  w.beginArray();
  for (auto n : list.items) w.integer(n);
  w.endArray();
}

void encode(json::Writer& w, const Target& t) {
  w.beginObject();
  w.key("id").string(t.ID);
  w.key("alias").string(t.Alias);
  w.key("address").string(t.Address);
  w.key("ports");
  encodeInts(w, t.Ports);
  w.endObject();
}

void encode(json::Writer& w, const Policy& p) {
  w.beginObject();
  w.key("lan_cidr");
  if (p.LAN)
    w.string(*p.LAN);
  else
    w.null();
  w.key("targets");
  if (!p.Targets.present) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& t : p.Targets.items) encode(w, t);
    w.endArray();
  }
  w.key("services");
  encodeStrings(w, p.Services);
  // Unlike lan_cidr, which is written as null, a missing Ethernet policy leaves out its key.
  if (p.Ethernet) {
    w.key("ethernet").beginObject();
    w.key("mac").string(p.Ethernet->MAC);
    w.endObject();
  }
  w.endObject();
}

}  // namespace

// ---- Records ----

Error Profile::Validate(std::string_view expectedConnector) const {
  // The clock is read here, once, so validateAt depends on nothing but the record and its
  // arguments.
  return validateAt(expectedConnector, unixNow());
}

Error Profile::validateAt(std::string_view expectedConnector, std::int64_t nowSeconds) const {
  if (!bindingValid(*this, expectedConnector, nowSeconds)) return Error(kBadBinding);
  // The counts are checked before the loops below, which bounds their work.
  if (Policy.Targets.items.size() > kMaxTargets || Policy.Services.items.size() > kMaxServices)
    return Error(kBadPolicy);
  if (Policy.Ethernet) {
    if (auto err = checkEthernet(*this)) return err;
  }
  // Lives for the whole loop so that IDs are unique across the policy. With a valid Ethernet
  // policy the loop has nothing to do, but services are still checked.
  std::set<std::string> seen;
  for (const auto& t : Policy.Targets.items) {
    if (auto err = checkTarget(t, seen)) return err;
  }
  return checkServices(Policy.Services.items);
}

// Success means that the types fit, not that the binding is valid; Manager::request calls Validate
// on the result.
Result<Profile> decodeProfile(const json::Value& v) {
  auto f = json::Fields::of(v);
  if (!f.ok()) return f.err;
  const auto& fields = f.value;
  Profile p;
  if (auto err = fields.readString("pool_id", p.Pool)) return err;
  if (auto err = fields.readString("endpoint", p.Endpoint)) return err;
  if (auto err = fields.readString("instance_id", p.Instance)) return err;
  if (auto err = fields.readString("site_id", p.Site)) return err;
  if (auto err = fields.readString("connector_id", p.Connector)) return err;
  if (auto err = fields.readInt64("config_version", p.Version)) return err;
  auto policy = decodePolicy(fields.find("policy"));
  if (!policy.ok()) return policy.err;
  p.Policy = std::move(policy.value);
  if (auto err = fields.readDouble("valid_until", p.ValidUntil)) return err;
  return p;
}

Result<Status> decodeStatus(const json::Value& v) {
  auto f = json::Fields::of(v);
  if (!f.ok()) return f.err;
  const auto& fields = f.value;
  Status s;
  if (auto err = fields.readString("state", s.State)) return err;
  if (auto err = fields.readString("code", s.Code)) return err;
  if (auto err = fields.readDouble("expires", s.Expires)) return err;
  // The profile stays unset without this field, so callers must test for it before use.
  if (const auto* profile = fields.find("profile")) {
    auto p = decodeProfile(*profile);
    if (!p.ok()) return p.err;
    s.Profile = std::move(p.value);
  }
  return s;
}

// Reordering, renaming or adding keys changes the bytes by which bindings are compared, so an
// encoding kept from before would no longer match.
void encode(json::Writer& w, const Profile& p) {
  w.beginObject();
  w.key("pool_id").string(p.Pool);
  w.key("endpoint").string(p.Endpoint);
  w.key("instance_id").string(p.Instance);
  w.key("site_id").string(p.Site);
  w.key("connector_id").string(p.Connector);
  w.key("config_version").integer(p.Version);
  w.key("policy");
  encode(w, p.Policy);
  w.key("valid_until").number(p.ValidUntil);
  w.endObject();
}

void encode(json::Writer& w, const Status& s) {
  w.beginObject();
  w.key("state").string(s.State);
  if (!s.Code.empty()) w.key("code").string(s.Code);
  if (s.Expires != 0) w.key("expires").number(s.Expires);
  if (s.Profile) {
    w.key("profile");
    encode(w, *s.Profile);
  }
  w.endObject();
}

Result<std::string> encodeProfile(const Profile& p) {
  json::Writer w;
  encode(w, p);
  // Errors are asked for once, after the whole record is written and before the text is taken.
  if (w.error()) return w.error();
  return w.take();
}

Result<std::string> encodeStatus(const Status& s) {
  json::Writer w;
  encode(w, s);
  if (w.error()) return w.error();
  return w.take();
}

// ---- Pool table and helpers ----

std::optional<std::string> poolEndpoint(std::string_view pool) {
  // Pool names are listed here and again in hexID; bindingValid needs both to know a pool.
  if (pool == "pool01") return std::string("https://") + settings::kPool01Host + ":9441";
  if (pool == "pool02") return std::string("https://") + settings::kPool02Host + ":9442";
  return std::nullopt;
}

bool hexID(std::string_view text, std::size_t length) {
  if (length == 0) return text == "pool01" || text == "pool02";
  // Refusing capitals gives an ID one spelling, which matters because IDs are compared as text and
  // hashed by SiteMAC.
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return false;
  return validHex(text, length);
}

bool validIdentifier(std::string_view text) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test comes before front(), which needs a character. "a-1" passes; "-a" and "A1" do
  // not.
  if (text.empty() || text.size() > 64 || !lowerOrDigit(text.front())) return false;
  for (char c : text.substr(1))
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  return true;
}

std::string SiteMAC(std::string_view instance, std::string_view site) {
  // checkEthernet demands an exact match, so changing this prefix, the separator or the order
  // would refuse the MACs of existing sites.
  std::string input = "quorvia-lan-v1:";
  input.append(instance).append(":").append(site);
  auto digest = sha256(input);
  // Six hex pairs and five colons make 17 characters, plus the terminator. The leading 02 marks a
  // locally administered unicast address.
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:%02x:%02x", digest[0], digest[1], digest[2],
                digest[3], digest[4]);
  return buf;
}

bool isPrivateIPv4(std::string_view address) {
  auto addr = parseIPv4(address);
  // Text that does not parse, including an address with a prefix length, gives false.
  return addr && isPrivate(*addr);
}

}  // namespace quorvia::tavrel
