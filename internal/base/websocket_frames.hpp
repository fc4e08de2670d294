#pragma once

// The frame layer of WebSocket without extensions: a client's frames, masked as a client must,
// a server's frames, and a reader that takes the frames of either side where they lie in the
// received bytes.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::websocket {

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Close codes of the reader's failures.
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kMessageTooBig = 1009;
// What a close frame without a code reports; never sent.
inline constexpr std::uint16_t kNoCode = 1005;
// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// The side that sent a frame: only a client masks its frames.
enum class Sender { server, client };

// Bytes of a server frame's header for a payload of n bytes.
std::size_t serverHeaderSize(std::size_t n);
// Writes that header at out.
void writeServerHeader(char* out, Opcode op, std::size_t n);
// Bytes of a client frame's header, mask included, for a payload of n bytes.
std::size_t clientHeaderSize(std::size_t n);
// Writes that header at out.
void writeClientHeader(char* out, Opcode op, std::size_t n, std::uint32_t mask);
// XORs n bytes with the mask, from out[0] on, as a client frame's payload.
void maskInPlace(char* out, std::size_t n, std::uint32_t mask);
// The mask as it applies from byte `offset` of a payload on: masking a piece of the payload that
// starts there with it gives what masking the whole payload gives.
std::uint32_t maskFrom(std::uint32_t mask, std::size_t offset);
// Copies `plain` to out, masked with `mask` as if it began a payload.
void copyMasked(char* out, std::string_view plain, std::uint32_t mask);

// Appends one final frame of `size` payload bytes that `write(char* at, std::uint32_t mask)`
// puts in place already masked: a writer that produces its bytes anyway masks them as it goes
// (see copyMasked, maskFrom), so a message composed in the frame is written once, with no
// buffer of its own and no second pass.
template <class Writer>
void appendClientFrame(boost::beast::flat_buffer& out, Opcode op, std::size_t size,
                       std::uint32_t mask, Writer&& write) {
  const std::size_t head = clientHeaderSize(size);
  char* at = static_cast<char*>(out.prepare(head + size).data());
  writeClientHeader(at, op, size, mask);
  write(at + head, mask);
  out.commit(head + size);
}

// Appends one final server frame of `size` payload bytes that `write(char* at)` puts in place.
template <class Writer>
void appendServerFrame(boost::beast::flat_buffer& out, Opcode op, std::size_t size,
                       Writer&& write) {
  const std::size_t head = serverHeaderSize(size);
  char* at = static_cast<char*>(out.prepare(head + size).data());
  writeServerHeader(at, op, size);
  write(at + head);
  out.commit(head + size);
}

// The server's answer to a client's Sec-WebSocket-Key: base64 of SHA-1 over the key and the
// protocol's fixed GUID; empty when the digest fails.
std::string acceptFor(std::string_view key);

// The payload of a close frame: the code in network order.
std::string closePayload(std::uint16_t code);

// What the reader found next.
struct Incoming {
  enum class Kind {
    text,    // a whole text message
    binary,  // the first frame of a binary message
    ping,
    close,  // the peer's close frame; `code` is its code, kNoCode when it has none
    more,   // the buffer holds no complete message: append more bytes
    error,  // the peer broke the framing rules; `code` is the close code to answer with
  };
  Kind kind = Kind::more;
  // Inside the reader's buffers: valid until the next call of next() or of input().
  std::string_view payload;
  std::uint16_t code = 0;
};

// Reads the frames of the peer, `from`, out of the bytes appended to input(). Unfragmented
// text messages come back as views of the input itself, a client's unmasked where they lie;
// fragmented ones are joined in a buffer of their own. A message longer than the limit fails
// as soon as a frame header says so. Pongs are skipped.
class MessageReader {
 public:
  explicit MessageReader(std::size_t maxMessage, Sender from = Sender::server);

  // The buffer received bytes are appended to (prepare, then commit). Drops the bytes of
  // messages already returned, so the views of the last result end here.
  boost::beast::flat_buffer& input();
  Incoming next();

 private:
  std::string_view unread() const;

  const std::size_t maxMessage_;
  const Sender from_;
  boost::beast::flat_buffer in_;
  std::size_t consumed_ = 0;  // bytes at the front of in_ already read as frames
  std::string fragments_;
  bool inMessage_ = false;  // a fragmented text message has begun
  bool failed_ = false;
};

}  // namespace quorvia::websocket
