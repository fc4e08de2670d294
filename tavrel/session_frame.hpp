#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "tavrel/manager_profile.hpp"

// The frames of the pool session: one JSON object per WebSocket text message.
namespace quorvia::tavrel {

// Largest message in either direction.
inline constexpr std::size_t kMaxFrameBytes = 16384;
// Largest payload of one "data" frame before base64.
inline constexpr std::size_t kMaxChunk = 8192;

// One decoded incoming frame. A field whose key was absent or null stays empty or zero.
struct frame {
  std::string Type;             // "type"
  std::string ID;               // "id"
  std::string Data;             // "data", base64 text
  std::int64_t Credit = 0;      // "credit"
  std::string Target;           // "target"
  std::string Address;          // "address"
  std::string Protocol;         // "protocol"
  std::string Ethernet;         // "ethernet"
  std::int64_t Port = 0;        // "port"
  std::string Nonce;            // "nonce"
  std::string Role;             // "role"
  std::int64_t Generation = 0;  // "generation"
  std::int64_t TTL = 0;         // "ttl_ms"
  std::int64_t Heartbeat = 0;   // "heartbeat_ms"
};

// Decodes one received text message and checks that it carries exactly the keys of its type.
// Every failure is errClosed; the record must then not be used.
Result<frame> parseFrame(std::string_view message);

// A "data" frame read in place: views into the message it came in.
struct DataFrameView {
  std::string_view ID;
  std::string_view Data;  // base64 text
};

// The relay's "data" frames are nearly all of the traffic. One written as a flat object of
// exactly the string members "type", "id" and "data", in any order, without white space or
// escapes, is read here in one pass, without copies; parseFrame gives the same record for it.
// Every other message is nullopt here and goes to parseFrame.
std::optional<DataFrameView> parseFlatDataFrame(std::string_view message);

// True for a stream identifier: exactly 64 characters of lowercase hexadecimal.
bool validStreamID(std::string_view id);

// An outgoing frame: its keys are written in ascending byte order.
using FrameObject = json::Map;

// Compact JSON of an outgoing frame; errClosed when it cannot be encoded or is longer than
// kMaxFrameBytes, so that nothing oversized ever reaches the connection.
Result<std::string> encodeFrame(const FrameObject& f);

// The text of a "data" frame, exactly as encodeFrame(dataFrame(id, payload)) writes it, but
// with the payload's base64 written straight into the message.
Result<std::string> encodeDataFrame(std::string_view id, std::string_view payload);
// The same text written in place, for a valid identifier: dataFrameSize bytes at out, masked
// with `mask` as a WebSocket payload (0 for the plain text). The session composes nearly every
// byte it sends this way, inside the outgoing WebSocket frame.
std::size_t dataFrameSize(std::string_view id, std::size_t payloadSize);
void writeDataFrame(char* out, std::string_view id, std::string_view payload,
                    std::uint32_t mask = 0);

// The outgoing frames, each with exactly the keys of its type.
FrameObject helloFrame(const Profile& p, bool ethernet);
FrameObject heartbeatFrame(std::string_view nonce);
FrameObject openFrame(std::string_view id, std::string_view service);
FrameObject readyFrame(std::string_view id);
FrameObject dataFrame(std::string_view id, std::string_view payload);
FrameObject windowFrame(std::string_view id, std::int64_t credit);
FrameObject endFrame(std::string_view id);
FrameObject closeFrame(std::string_view id);

}  // namespace quorvia::tavrel
