/*
 * Turns relay messages into checked records and builds the JSON text of outgoing ones. Incoming
 * text is first tried by the flat reader; what it declines goes through the UTF-8 check, the JSON
 * parse, lenient field decoding and an exact key comparison. Outgoing frames are built as key maps
 * and serialised under the size limit, while data frames with a valid identifier are composed
 * directly in a buffer sized beforehand. Both data routes must give the same text, so a change to
 * its keys has to be made in both.
 */
#include "tavrel/session_frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "internal/base/encoding.hpp"
#include "internal/base/text_scan.hpp"
#include "internal/base/websocket_frames.hpp"

namespace quorvia::tavrel {
namespace {

// Decodes the members that name fields of `frame`, leniently as every record the connector
// reads: keys match without regard to case, the last one wins, null leaves the field empty.
Error decodeFields(const json::Fields& f, frame& out) {
  const std::array<std::pair<std::string_view, std::string*>, 9> strings{{
      {"type", &out.Type},
      {"id", &out.ID},
      {"data", &out.Data},
      {"target", &out.Target},
      {"address", &out.Address},
      {"protocol", &out.Protocol},
      {"ethernet", &out.Ethernet},
      {"nonce", &out.Nonce},
      {"role", &out.Role},
  }};
  const std::array<std::pair<std::string_view, std::int64_t*>, 5> integers{{
      {"credit", &out.Credit},
      {"port", &out.Port},
      {"generation", &out.Generation},
      {"ttl_ms", &out.TTL},
      {"heartbeat_ms", &out.Heartbeat},
  }};
  // The first member that fails to decode ends the work with earlier fields already written, so a
  // caller must discard `out` on error.
  for (const auto& [key, field] : strings) {
    if (auto e = f.readString(key, *field)) return e;
  }
  for (const auto& [key, field] : integers) {
    if (auto e = f.readInt64(key, *field)) return e;
  }
  return {};
}

// The exact key list a frame of this kind must carry; empty for a kind the relay may not send.
std::string_view requiredKeys(const frame& f) {
  if (f.Type == "role") return "type nonce role generation ttl_ms heartbeat_ms";
  // An open frame has three shapes, picked by the first filled field: ethernet, then address, then
  // target. A frame filling both ethernet and address is held to the ethernet list and refused for
  // its extra key.
  if (f.Type == "open") {
    if (!f.Ethernet.empty()) return "type id ethernet";
    if (!f.Address.empty()) return "type id address port protocol";
    return "type id target port";
  }
  if (f.Type == "ready" || f.Type == "end" || f.Type == "close") return "type id";
  if (f.Type == "data") return "type id data";
  if (f.Type == "window") return "type id credit";
  return {};
}

// Each listed name must be among the keys, and the final count rules out extras: "type id" against
// type, id and data finds both names, but 2 is not 3. A list must not repeat a name, since each
// occurrence is counted.
bool keySetEquals(const std::set<std::string_view>& keys, std::string_view list) {
  std::size_t names = 0;
  while (!list.empty()) {
    auto space = list.find(' ');
    auto name = list.substr(0, space);
    if (!keys.contains(name)) return false;
    ++names;
    list = space == std::string_view::npos ? std::string_view{} : list.substr(space + 1);
  }
  return names == keys.size();
}

}  // namespace

std::optional<DataFrameView> parseFlatDataFrame(std::string_view m) {
  if (m.size() < 2 || m.front() != '{' || m.back() != '}') return std::nullopt;
  m = m.substr(1, m.size() - 2);
  std::string_view type;
  DataFrameView f;
  std::array<std::string_view*, 3> fields{&type, &f.ID, &f.Data};
  std::array<bool, 3> seen{};
  for (std::size_t member = 0; member < 3; ++member) {
    if (member > 0) {
      if (!m.starts_with(',')) return std::nullopt;
      m.remove_prefix(1);
    }
    std::size_t which = 0;
    if (m.starts_with(R"("type":")")) {
      which = 0;
    } else if (m.starts_with(R"("id":")")) {
      which = 1;
    } else if (m.starts_with(R"("data":")")) {
      which = 2;
    } else {
      return std::nullopt;
    }
    // Three passes without a repeat prove that all three members are present.
    if (seen[which]) return std::nullopt;
    seen[which] = true;
    // Drops the key, the colon and the opening quote: in "id":" the colon is at index 4, so 6
    // characters go and the value comes first.
    m.remove_prefix(m.find(':') + 2);
    const auto end = plainJsonPrefix(m);
    // The plain run must stop exactly at the closing quote; otherwise the full parser decides.
    if (end == m.size() || m[end] != '"') return std::nullopt;
    *fields[which] = m.substr(0, end);
    m.remove_prefix(end + 1);
  }
  // Text left over here means something follows the third member, such as a fourth one.
  if (!m.empty() || type != "data") return std::nullopt;
  return f;
}

Result<frame> parseFrame(std::string_view message) {
  if (auto flat = parseFlatDataFrame(message)) {
    frame f;
    f.Type = "data";
    // The views point into `message`, so copying them lets the record outlive it.
    f.ID = flat->ID;
    f.Data = flat->Data;
    return f;
  }
  // Frames travel as WebSocket text: anything but UTF-8 is a broken peer, not a typo to mend.
  if (!json::isUtf8(message)) return errClosed;
  auto doc = json::parse(message);
  if (!doc.ok()) return errClosed;
  auto fields = json::Fields::of(doc.value);
  if (!fields.ok()) return errClosed;
  frame f;
  if (decodeFields(fields.value, f)) return errClosed;

  // The key set is compared exactly: letter case matters here, repeats count once.
  std::set<std::string_view> keys;
  for (const auto& member : doc.value.members()) keys.insert(member.first);
  auto list = requiredKeys(f);
  // The empty-list test is needed for the message {}: it has no type and no keys, so 0 names would
  // equal 0 keys and it would pass.
  if (list.empty() || !keySetEquals(keys, list)) return errClosed;
  return f;
}

bool validStreamID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> encodeFrame(const FrameObject& f) {
  auto text = json::write(f);
  if (!text.ok() || text.value.size() > kMaxFrameBytes) return errClosed;
  return text;
}

namespace {

// The keys stand in ascending order, data, id, type, to match what encodeFrame writes.
constexpr std::string_view kDataHead = R"({"data":")";
constexpr std::string_view kDataMid = R"(","id":")";
constexpr std::string_view kDataTail = R"(","type":"data"})";

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

// The fixed pieces take 9, 8 and 16 characters, so a 64-character identifier makes 97 plus the
// base64 text.
std::size_t dataFrameSize(std::string_view id, std::size_t payloadSize) {
  return kDataHead.size() + base64Size(payloadSize) + kDataMid.size() + id.size() +
         kDataTail.size();
}

void writeDataFrame(char* out, std::string_view id, std::string_view payload, std::uint32_t mask) {
  // The base64 text, nearly all of the frame, is masked as it is written; the JSON around it is
  // masked after.
  char* const text = put(out, kDataHead);
  // A WebSocket mask repeats every four bytes, so each piece must continue it from its own offset
  // in the payload. The head is 9 bytes long, so the base64 starts with the mask's second byte.
  base64Into(text, payload, websocket::maskFrom(mask, kDataHead.size()));
  char* const rest = text + base64Size(payload.size());
  char* const end = put(put(put(rest, kDataMid), id), kDataTail);
  websocket::maskInPlace(out, kDataHead.size(), mask);
  // Only the part after the base64 is masked here, because masking is an XOR and a second pass
  // would undo the first.
  websocket::maskInPlace(rest, static_cast<std::size_t>(end - rest),
                         websocket::maskFrom(mask, static_cast<std::size_t>(rest - out)));
}

Result<std::string> encodeDataFrame(std::string_view id, std::string_view payload) {
  // Only identifiers that need no escaping take the direct path.
  if (!validStreamID(id)) return encodeFrame(dataFrame(id, payload));
  const std::size_t size = dataFrameSize(id, payload.size());
  // The size is known before a byte is written, so an oversized payload is refused without
  // allocating its text.
  if (size > kMaxFrameBytes) return errClosed;
  std::string text(size, '\0');
  writeDataFrame(text.data(), id, payload);
  return text;
}

namespace {

// The members common to the stream frames; callers add theirs in any order, since the map is
// written sorted.
FrameObject withID(std::string_view type, std::string_view id) {
  return {{"type", json::Value::string(std::string(type))},
          {"id", json::Value::string(std::string(id))}};
}

}  // namespace

FrameObject helloFrame(const Profile& p, bool ethernet) {
  FrameObject f{
      {"type", json::Value::string("hello")},
      {"pool_id", json::Value::string(p.Pool)},
      {"instance_id", json::Value::string(p.Instance)},
      {"site_id", json::Value::string(p.Site)},
      {"connector_id", json::Value::string(p.Connector)},
      {"config_version", json::Value::integer(p.Version)},
  };
  // The key is left out, not sent as false, when ethernet is off.
  if (ethernet) f.emplace("ethernet", json::Value::boolean(true));
  return f;
}

FrameObject heartbeatFrame(std::string_view nonce) {
  return {{"type", json::Value::string("heartbeat")},
          {"nonce", json::Value::string(std::string(nonce))}};
}

FrameObject openFrame(std::string_view id, std::string_view service) {
  auto f = withID("open", id);
  f.emplace("service", json::Value::string(std::string(service)));
  return f;
}

FrameObject readyFrame(std::string_view id) {
  return withID("ready", id);
}

FrameObject dataFrame(std::string_view id, std::string_view payload) {
  auto f = withID("data", id);
  // JSON text cannot carry arbitrary bytes, hence base64, which turns every 3 bytes into 4
  // characters.
  f.emplace("data", json::Value::string(base64Encode(payload)));
  return f;
}

FrameObject windowFrame(std::string_view id, std::int64_t credit) {
  auto f = withID("window", id);
  f.emplace("credit", json::Value::integer(credit));
  return f;
}

FrameObject endFrame(std::string_view id) {
  return withID("end", id);
}
FrameObject closeFrame(std::string_view id) {
  return withID("close", id);
}

}  // namespace quorvia::tavrel
