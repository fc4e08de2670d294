// The management server's state record and the pool binding in it: decodeStatus and the
// binding's validation, on any JSON document.
//
// What must hold:
// - a record it decodes is encoded without error, and that encoding decodes to a record with
//   the same encoding (two bindings are equal when their encodings are);
// - validation does not depend on the way through the encoding: the binding read back passes
//   or fails with the same error;
// - a binding that passes keeps the rules its users rely on: a known pool with its own
//   endpoint, identifiers of the right form, at most 64 targets with private addresses, aliases
//   in 10.201.0.0/16 and 1 to 16 ports in range each, at most the services web and mqtt once.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/base/json.hpp"
#include "tavrel/manager_profile.hpp"

namespace quorvia::tavrel {
namespace {

// 2030-01-01: bindings in the seeds stay valid until 2100.
constexpr std::int64_t kNow = 1893456000;

void checkValidBinding(const Profile& p) {
  auto endpoint = poolEndpoint(p.Pool);
  FUZZ_CHECK(endpoint && *endpoint == p.Endpoint);
  FUZZ_CHECK(hexID(p.Instance, 32) && hexID(p.Site, 32) && hexID(p.Connector, 32));
  FUZZ_CHECK(p.Version >= 1 && p.ValidUntil > static_cast<double>(kNow));
  const auto& targets = p.Policy.Targets.items;
  FUZZ_CHECK(targets.size() <= 64);
  std::set<std::string> ids;
  for (const auto& t : targets) {
    FUZZ_CHECK(validIdentifier(t.ID) && ids.insert(t.ID).second);
    FUZZ_CHECK(isPrivateIPv4(t.Address));
    FUZZ_CHECK(t.Alias.starts_with("10.201.") && isPrivateIPv4(t.Alias));
    FUZZ_CHECK(!t.Ports.items.empty() && t.Ports.items.size() <= 16);
    for (auto port : t.Ports.items) FUZZ_CHECK(port >= 1 && port <= 65535);
  }
  std::set<std::string> services;
  for (const auto& s : p.Policy.Services.items) {
    FUZZ_CHECK((s == "web" || s == "mqtt") && services.insert(s).second);
  }
  if (p.Policy.Ethernet) {
    FUZZ_CHECK(p.Policy.LAN && targets.empty());
    FUZZ_CHECK(p.Policy.Ethernet->MAC == SiteMAC(p.Instance, p.Site));
  }
}

void checkStatus(const json::Value& doc) {
  auto status = decodeStatus(doc);
  if (!status.ok()) return;
  auto encoded = encodeStatus(status.value);
  FUZZ_CHECK(encoded.ok());
  auto reparsed = json::parse(encoded.value);
  FUZZ_CHECK(reparsed.ok());
  auto again = decodeStatus(reparsed.value);
  FUZZ_CHECK(again.ok());
  auto reencoded = encodeStatus(again.value);
  FUZZ_CHECK(reencoded.ok() && reencoded.value == encoded.value);

  if (!status.value.Profile) return;
  const auto& p = *status.value.Profile;
  const auto& q = *again.value.Profile;
  // Checked against its own connector identifier, so that the other rules decide.
  auto verdict = p.validateAt(p.Connector, kNow);
  FUZZ_CHECK(verdict == q.validateAt(q.Connector, kNow));
  if (verdict.ok()) checkValidBinding(p);
}

}  // namespace
}  // namespace quorvia::tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = quorvia::json::parse(input);
  if (!doc.ok()) return 0;
  quorvia::tavrel::checkStatus(doc.value);
  // The binding alone, as the same decoder reads it inside the record.
  auto profile = quorvia::tavrel::decodeProfile(doc.value);
  if (profile.ok()) {
    quorvia::tavrel::Status wrapped;
    wrapped.State = "ready";
    wrapped.Profile = std::move(profile.value);
    auto encoded = quorvia::tavrel::encodeStatus(wrapped);
    FUZZ_CHECK(encoded.ok());
    auto reparsed = quorvia::json::parse(encoded.value);
    FUZZ_CHECK(reparsed.ok());
    quorvia::tavrel::checkStatus(reparsed.value);
  }
  return 0;
}
