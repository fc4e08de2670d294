/*
 * Builds and takes apart WebSocket frames in memory, without any network calls. Received bytes are
 * appended to the buffer that input() hands out; next() decodes a header, waits until the whole
 * payload is there, unmasks it in place and returns a view, and the bytes are dropped only by the
 * next input(). A text message in fragments is joined in a second buffer. After an error, a close
 * or a binary frame the reader is finished and answers with errors. For sending, a header is
 * written to a size computed beforehand, and a client's payload is masked with the key in that
 * header.
 */
#include "internal/base/websocket_frames.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/base/encoding.hpp"

namespace quorvia::websocket {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;

bool isControl(std::uint8_t op) {
  return (op & 0x08) != 0;
}

bool knownOpcode(std::uint8_t op) {
  return op <= 2 || (op >= 8 && op <= 10);
}

struct Header {
  std::uint8_t op = 0;
  bool fin = false;
  std::size_t headerSize = 0;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> mask;
};

enum class HeaderStatus { ok, more, wrongMasking, reserved, badOpcode, badControl, badLength };

// Consumes nothing: after `more` the header is decoded afresh from its first byte, and `h` is
// complete only on ok. The refusals other than badLength need just the first two bytes, so they do
// not wait for the rest.
HeaderStatus readHeader(std::string_view in, Sender from, Header& h) {
  if (in.size() < 2) return HeaderStatus::more;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  h.fin = (b0 & kFin) != 0;
  h.op = b0 & 0x0f;
  if (b0 & kReserved) return HeaderStatus::reserved;
  if (!knownOpcode(h.op)) return HeaderStatus::badOpcode;
  const bool masked = (b1 & kMasked) != 0;
  if (masked != (from == Sender::client)) return HeaderStatus::wrongMasking;
  const std::uint8_t len7 = b1 & 0x7f;
  if (isControl(h.op) && (!h.fin || len7 > kMaxControlPayload)) return HeaderStatus::badControl;
  std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t keyBytes = masked ? 4 : 0;
  if (in.size() < 2 + extra + keyBytes) return HeaderStatus::more;
  h.headerSize = 2 + extra + keyBytes;
  h.length = len7 < 126 ? len7 : 0;
  for (std::size_t i = 0; i < extra; ++i) {
    // Most significant byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
    h.length = (h.length << 8) | static_cast<std::uint8_t>(in[2 + i]);
  }
  // Lengths must use the shortest form, and the eight-byte form has its top bit clear.
  if ((len7 == 126 && h.length < 126) || (len7 == 127 && (h.length <= 0xffff || h.length >> 63))) {
    return HeaderStatus::badLength;
  }
  if (masked) {
    std::uint32_t key = 0;
    // Copied in wire order, not converted, so that maskInPlace meets the key's bytes in the order
    // they were sent on any machine.
    std::memcpy(&key, in.data() + 2 + extra, 4);
    h.mask = key;
  }
  return HeaderStatus::ok;
}

// The length field, after the first byte, with `maskBit` set in its first byte; returns the
// bytes written.
std::size_t writeLength(char* out, std::uint8_t maskBit, std::size_t n) {
  std::size_t h = 0;
  if (n < 126) {
    out[h++] = static_cast<char>(maskBit | n);
  } else if (n <= 0xffff) {
    out[h++] = static_cast<char>(maskBit | 126);
    out[h++] = static_cast<char>(n >> 8);
    out[h++] = static_cast<char>(n);
  } else {
    out[h++] = static_cast<char>(maskBit | 127);
    // Widened to 64 bits before shifting, since a shift by 56 would be undefined where size_t has
    // 32 bits.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[h++] = static_cast<char>(static_cast<std::uint64_t>(n) >> shift);
    }
  }
  return h;
}

}  // namespace

// The opcode byte plus what writeLength writes: 1 + 1, 1 + 3 or 1 + 9. Both must switch at the
// same sizes, or appendServerFrame puts the payload in the wrong place.
std::size_t serverHeaderSize(std::size_t n) {
  return n < 126 ? 2 : n <= 0xffff ? 4 : 10;
}

void writeServerHeader(char* out, Opcode op, std::size_t n) {
  out[0] = static_cast<char>(kFin | static_cast<std::uint8_t>(op));
  writeLength(out + 1, 0, n);
}

std::size_t clientHeaderSize(std::size_t n) {
  return serverHeaderSize(n) + 4;
}

void writeClientHeader(char* out, Opcode op, std::size_t n, std::uint32_t mask) {
  out[0] = static_cast<char>(kFin | static_cast<std::uint8_t>(op));
  const std::size_t h = 1 + writeLength(out + 1, kMasked, n);
  std::memcpy(out + h, &mask, 4);
}

// XORs 32 bytes at a time: the mask repeats every 4 bytes, so eight copies make one block, of a
// vector type that the compiler maps to the target's own registers.
void maskInPlace(char* out, std::size_t n, std::uint32_t mask) {
  using Block = unsigned char __attribute__((vector_size(32)));
  Block wide;
  for (std::size_t i = 0; i < sizeof wide; i += 4) {
    std::memcpy(reinterpret_cast<char*>(&wide) + i, &mask, 4);
  }
  std::size_t i = 0;
  for (; i + sizeof wide <= n; i += sizeof wide) {
    Block b;
    std::memcpy(&b, out + i, sizeof b);
    b ^= wide;
    std::memcpy(out + i, &b, sizeof b);
  }
  std::array<unsigned char, 4> key{};
  std::memcpy(key.data(), &mask, 4);
  // Whole blocks leave i a multiple of 32, so i % 4 goes on at the right key byte: with n = 70,
  // two blocks cover 64 bytes and the last six take key bytes 0, 1, 2, 3, 0, 1.
  for (; i < n; ++i) out[i] = static_cast<char>(out[i] ^ key[i % 4]);
}

std::uint32_t maskFrom(std::uint32_t mask, std::size_t offset) {
  std::array<unsigned char, 8> twice{};
  std::memcpy(twice.data(), &mask, 4);
  std::memcpy(twice.data() + 4, &mask, 4);
  std::uint32_t from = 0;
  // With key bytes a b c d doubled, offset 6 starts at 6 % 4 = 2 and gives c d a b.
  std::memcpy(&from, twice.data() + offset % 4, 4);
  return from;
}

void copyMasked(char* out, std::string_view plain, std::uint32_t mask) {
  std::memcpy(out, plain.data(), plain.size());
  maskInPlace(out, plain.size(), mask);
}

std::string acceptFor(std::string_view key) {
  constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key goes in as the text received, not decoded from base64 first.
  std::string text(key);
  text += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr) != 1) return {};
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string closePayload(std::uint16_t code) {
  // The braces make a string of these two characters: 1000 becomes 0x03 0xe8.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

MessageReader::MessageReader(std::size_t maxMessage, Sender from)
    : maxMessage_(maxMessage), from_(from) {}

boost::beast::flat_buffer& MessageReader::input() {
  // Dropping waits until here because views from next() point into in_; the exchange keeps a
  // second call from dropping unread bytes.
  in_.consume(std::exchange(consumed_, 0));
  return in_;
}

std::string_view MessageReader::unread() const {
  const auto data = in_.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size()).substr(consumed_);
}

Incoming MessageReader::next() {
  if (failed_) return {Incoming::Kind::error, {}, kProtocolError};
  auto fail = [this](std::uint16_t code) {
    failed_ = true;
    return Incoming{Incoming::Kind::error, {}, code};
  };
  for (;;) {
    const std::string_view rest = unread();
    Header h;
    switch (readHeader(rest, from_, h)) {
      case HeaderStatus::ok:
        break;
      case HeaderStatus::more:
        return {};
      default:
        return fail(kProtocolError);
    }
    const bool control = isControl(h.op);
    const std::size_t joined = control ? 0 : fragments_.size();
    if (h.length > maxMessage_ - joined) return fail(kMessageTooBig);
    // readHeader has seen the whole header, so the subtraction cannot wrap. Returning before the
    // unmasking below matters: nothing is consumed yet, and unmasking the same bytes twice would
    // mask them again.
    if (rest.size() - h.headerSize < h.length) return {};
    const std::string_view payload = rest.substr(h.headerSize, h.length);
    if (h.mask) {
      // The input is the reader's own: a client's payload is unmasked where it lies.
      char* at = static_cast<char*>(in_.data().data()) + consumed_ + h.headerSize;
      maskInPlace(at, payload.size(), *h.mask);
    }
    consumed_ += h.headerSize + h.length;

    const auto op = static_cast<Opcode>(h.op);
    switch (op) {
      case Opcode::pong:
        continue;
      case Opcode::ping:
        return {Incoming::Kind::ping, payload, 0};
      case Opcode::close: {
        if (payload.size() == 1) return fail(kProtocolError);
        std::uint16_t code = kNoCode;
        if (payload.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                            static_cast<std::uint8_t>(payload[1]));
        }
        failed_ = true;
        // An empty payload must not be cut at 2, where substr would throw.
        return {Incoming::Kind::close, payload.substr(std::min<std::size_t>(payload.size(), 2)),
                code};
      }
      case Opcode::binary:
        if (inMessage_) return fail(kProtocolError);
        // h.fin is not looked at, so no later fragment could be placed; reading ends here.
        failed_ = true;
        return {Incoming::Kind::binary, payload, 0};
      case Opcode::text:
        if (inMessage_) return fail(kProtocolError);
        if (h.fin) return {Incoming::Kind::text, payload, 0};
        inMessage_ = true;
        // Copied, because input() may drop this frame before the last fragment arrives.
        fragments_.assign(payload);
        continue;
      case Opcode::continuation:
        if (!inMessage_) return fail(kProtocolError);
        fragments_.append(payload);
        if (!h.fin) continue;
        inMessage_ = false;
        return {Incoming::Kind::text, fragments_, 0};
    }
    return fail(kProtocolError);
  }
}

}  // namespace quorvia::websocket
