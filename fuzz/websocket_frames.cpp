// The reader of a WebSocket server's frames, over bytes cut into pieces of any size.
//
// What must hold:
// - the same bytes give the same messages, pings, close or failure however they are cut;
// - a text message never exceeds the limit and a ping never exceeds 125 bytes;
// - once the reader has failed, or returned a close or a binary message, it stays failed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/base/websocket_frames.hpp"

namespace quorvia::websocket {
namespace {

constexpr std::size_t kLimit = 512;

struct Event {
  Incoming::Kind kind;
  std::string payload;
  std::uint16_t code;
  bool operator==(const Event&) const = default;
};

bool final(Incoming::Kind k) {
  return k == Incoming::Kind::error || k == Incoming::Kind::close || k == Incoming::Kind::binary;
}

std::vector<Event> readAll(const std::string& wire, const std::vector<std::size_t>& cuts) {
  MessageReader reader(kLimit);
  std::vector<Event> events;
  std::size_t fed = 0;
  std::size_t cut = 0;
  for (;;) {
    const Incoming in = reader.next();
    if (in.kind == Incoming::Kind::more) {
      if (fed == wire.size()) break;
      std::size_t n = cut < cuts.size() ? cuts[cut++] : wire.size();
      n = std::max<std::size_t>(1, std::min(n, wire.size() - fed));
      auto& buf = reader.input();
      std::memcpy(buf.prepare(n).data(), wire.data() + fed, n);
      buf.commit(n);
      fed += n;
      continue;
    }
    if (in.kind == Incoming::Kind::text) FUZZ_CHECK(in.payload.size() <= kLimit);
    if (in.kind == Incoming::Kind::ping) FUZZ_CHECK(in.payload.size() <= kMaxControlPayload);
    events.push_back({in.kind, std::string(in.payload), in.code});
    if (final(in.kind)) {
      FUZZ_CHECK(reader.next().kind == Incoming::Kind::error);
      break;
    }
  }
  return events;
}

}  // namespace
}  // namespace quorvia::websocket

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts;
  const auto pieces = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < pieces; ++i)
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
  const std::string wire = in.ConsumeRemainingBytesAsString();
  const auto whole = quorvia::websocket::readAll(wire, {});
  FUZZ_CHECK(quorvia::websocket::readAll(wire, cuts) == whole);
  return 0;
}
