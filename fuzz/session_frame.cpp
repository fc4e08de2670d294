// The pool frame reader, parseFrame, on any message the relay could send.
//
// What must hold:
// - only the kinds the relay may send are accepted;
// - a frame it accepts, written again with exactly the keys of its type and form, is accepted
//   again with the same fields;
// - white space before the object, which sends every message past the one-pass reader of plain
//   "data" frames to the full reader, changes neither the verdict nor the record;
// - the connector's own "data" frames: encodeDataFrame writes what encodeFrame(dataFrame(...))
//   writes, and the reader gives back the identifier and, after base64, the payload.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "tavrel/session_frame.hpp"

namespace quorvia::tavrel {
namespace {

bool sameFields(const frame& a, const frame& b) {
  return a.Type == b.Type && a.ID == b.ID && a.Data == b.Data && a.Credit == b.Credit &&
         a.Target == b.Target && a.Address == b.Address && a.Protocol == b.Protocol &&
         a.Ethernet == b.Ethernet && a.Port == b.Port && a.Nonce == b.Nonce && a.Role == b.Role &&
         a.Generation == b.Generation && a.TTL == b.TTL && a.Heartbeat == b.Heartbeat;
}

json::Value text(const std::string& s) {
  return json::Value::string(s);
}

// The frame written as the relay would write it: exactly the keys its type and form require.
FrameObject reencode(const frame& f) {
  FrameObject o{{"type", text(f.Type)}};
  if (f.Type == "role") {
    o.emplace("nonce", text(f.Nonce));
    o.emplace("role", text(f.Role));
    o.emplace("generation", json::Value::integer(f.Generation));
    o.emplace("ttl_ms", json::Value::integer(f.TTL));
    o.emplace("heartbeat_ms", json::Value::integer(f.Heartbeat));
    return o;
  }
  o.emplace("id", text(f.ID));
  if (f.Type == "open") {
    if (!f.Ethernet.empty()) {
      o.emplace("ethernet", text(f.Ethernet));
    } else if (!f.Address.empty()) {
      o.emplace("address", text(f.Address));
      o.emplace("port", json::Value::integer(f.Port));
      o.emplace("protocol", text(f.Protocol));
    } else {
      o.emplace("target", text(f.Target));
      o.emplace("port", json::Value::integer(f.Port));
    }
  } else if (f.Type == "data") {
    o.emplace("data", text(f.Data));
  } else if (f.Type == "window") {
    o.emplace("credit", json::Value::integer(f.Credit));
  }
  return o;
}

void checkReader(std::string_view message) {
  auto parsed = parseFrame(message);
  auto spaced = parseFrame(" \n" + std::string(message));
  FUZZ_CHECK(parsed.ok() == spaced.ok());
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.err.closed());
    return;
  }
  FUZZ_CHECK(sameFields(parsed.value, spaced.value));

  const auto& f = parsed.value;
  static const std::set<std::string> kFromRelay{"role",   "open", "ready", "data",
                                                "window", "end",  "close"};
  FUZZ_CHECK(kFromRelay.contains(f.Type));
  auto written = json::write(reencode(f));
  FUZZ_CHECK(written.ok());
  auto encoded = encodeFrame(reencode(f));
  FUZZ_CHECK(encoded.ok() == (written.value.size() <= kMaxFrameBytes));
  if (!encoded.ok()) return;
  FUZZ_CHECK(encoded.value == written.value);
  auto again = parseFrame(encoded.value);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(sameFields(f, again.value));
}

// The input split into an identifier and a payload of at most one chunk.
void checkDataWriter(std::string_view input) {
  if (input.empty()) return;
  // The first byte chooses between a valid identifier (the writer's direct path) and raw bytes.
  const bool valid = (static_cast<unsigned char>(input[0]) & 1) != 0;
  input.remove_prefix(1);
  const std::size_t idBytes = valid ? 32 : 16;
  if (input.size() < idBytes) return;
  const std::string id =
      valid ? hexEncode(input.substr(0, idBytes)) : std::string(input.substr(0, idBytes));
  const auto payload = input.substr(idBytes, kMaxChunk);

  auto direct = encodeDataFrame(id, payload);
  auto general = encodeFrame(dataFrame(id, payload));
  FUZZ_CHECK(direct.ok() == general.ok());
  if (!direct.ok()) return;
  FUZZ_CHECK(direct.value == general.value);
  if (!json::isUtf8(id)) return;  // the reader refuses such text, as it must
  auto read = parseFrame(direct.value);
  FUZZ_CHECK(read.ok());
  FUZZ_CHECK(read.value.Type == "data" && read.value.ID == id);
  auto decoded = base64Decode(read.value.Data);
  FUZZ_CHECK(decoded.ok() && decoded.value == payload);
}

}  // namespace
}  // namespace quorvia::tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvia::tavrel::checkReader(input);
  quorvia::tavrel::checkDataWriter(input);
  return 0;
}
