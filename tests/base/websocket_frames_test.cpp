/*
 * Checks WebSocket framing in both directions: what the frame writers put into a buffer, and what
 * MessageReader makes of bytes that arrive in pieces. Frames for the reader are mostly built by a
 * small independent encoder, which can also produce forms a correct peer would not send. A common
 * loop feeds the reader only when it asks for more and records each result for comparison. The
 * same bytes are fed in several piece sizes, since results must not depend on where the input is
 * cut.
 */
#include "internal/base/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::websocket {
namespace {

using Kind = Incoming::Kind;

// One server frame as a relay writes it: unmasked, with the shortest length form unless
// `length` forces another.
std::string serverFrame(std::uint8_t first, std::string_view payload, int lengthForm = 0) {
  // The caller supplies the whole first byte, final bit, reserved bits and opcode, so that broken
  // combinations can be written too.
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // 125 bytes still fit the 7-bit form, 126 to 65535 take the 16-bit form, and 65536 is the first
  // length to need 64 bits.
  const int form = lengthForm ? lengthForm : n < 126 ? 7 : n <= 0xffff ? 16 : 64;
  if (form == 7) {
    out += static_cast<char>(n);
  } else if (form == 16) {
    out += static_cast<char>(126);
    // High byte first, as the protocol has it: 200 is written as 126, 0, 200.
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out.append(payload);
}

// Final fragment (0x80) with the text opcode (0x01): a complete text message in one frame.
constexpr std::uint8_t kFinText = 0x81;

// Holds its own copy of the payload, so results can be compared after the reader and its buffer
// have gone.
struct Seen {
  Kind kind;
  std::string payload;
  std::uint16_t code;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << " '" << s.payload << "' " << s.code;
}

// Feeds `wire` to a reader in pieces of `step` bytes and notes everything it returns until it
// wants more input after the last piece, or fails.
std::vector<Seen> readAll(const std::string& wire, std::size_t step, std::size_t limit = 64,
                          Sender from = Sender::server) {
  MessageReader reader(limit, from);
  std::vector<Seen> seen;
  std::size_t fed = 0;
  // The bound ends the loop even if a reader kept returning results without using up its input.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const Incoming in = reader.next();
    // next() is called until it asks for more, so one piece that holds several frames yields all
    // of them before the next piece goes in.
    if (in.kind == Kind::more) {
      if (fed == wire.size()) break;
      const std::size_t n = std::min(step, wire.size() - fed);
      auto& buf = reader.input();
      auto room = buf.prepare(n);
      std::memcpy(room.data(), wire.data() + fed, n);
      buf.commit(n);
      fed += n;
      continue;
    }
    seen.push_back({in.kind, std::string(in.payload), in.code});
    // These three end the run, and whatever follows on the wire is not looked at. Text and ping go
    // on.
    if (in.kind == Kind::error || in.kind == Kind::close || in.kind == Kind::binary) break;
  }
  return seen;
}

TEST(WebSocketClientFrames, EveryLengthFormIsMaskedAndUnmasksToThePayload) {
  // The lengths lie on both sides of each change of form: 125 and 126, 65535 and 65536.
  for (std::size_t n : {0u, 1u, 7u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // The values change with the position, so a payload that is shifted or masked out of step does
    // not compare equal.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const std::uint32_t mask = 0xa1b2c3d4;
    // The frame goes behind what the buffer already holds, which stays as it was.
    boost::beast::flat_buffer buf;
    const std::string_view prefix = "prefix";
    std::memcpy(buf.prepare(prefix.size()).data(), prefix.data(), prefix.size());
    buf.commit(prefix.size());
    appendClientFrame(buf, Opcode::text, n, mask,
                      [&](char* at, std::uint32_t key) { copyMasked(at, payload, key); });
    const std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    ASSERT_EQ(out.substr(0, 6), "prefix");
    const std::string_view frame = std::string_view(out).substr(6);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    const auto b1 = static_cast<std::uint8_t>(frame[1]);
    EXPECT_TRUE(b1 & 0x80) << "a client's frame must be masked";
    // The size without the masking key, whose 4 bytes follow the length: a payload of 126 bytes
    // has a header of 4 + 4.
    const std::size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    EXPECT_EQ(clientHeaderSize(n), header + 4);
    EXPECT_EQ(b1 & 0x7f, n < 126 ? n : n <= 0xffff ? 126u : 127u);
    ASSERT_EQ(frame.size(), header + 4 + n);
    // In the short form the length is already in the second byte and the loop below does not run.
    // Otherwise it gathers the 2 or 8 length bytes, highest first.
    std::uint64_t length = n < 126 ? n : 0;
    for (std::size_t i = 2; i < header; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(frame[i]);
    }
    EXPECT_EQ(length, n);
    const std::string_view key = frame.substr(header, 4);
    std::string unmasked(frame.substr(header + 4));
    // Unmasked here by the plain rule, byte i with key byte i % 4, and with the key found in the
    // frame, so the check does not lean on the code under test.
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= key[i % 4];
    EXPECT_EQ(unmasked, payload);
  }
}

// A payload written in pieces, each masked from where it starts, is the payload masked whole:
// the way a writer masks what it composes in a frame.
TEST(WebSocketClientFrames, PiecesMaskedFromTheirOffsetMaskLikeTheWhole) {
  std::string payload(300, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 1);
  const std::uint32_t mask = 0x0badf00d;
  std::string whole = payload;
  maskInPlace(whole.data(), whole.size(), mask);
  // Where the payload is cut. The cuts fall on and beside multiples of 4 and 32, and leave pieces
  // from 1 byte to the whole 300.
  for (const auto& cuts : std::vector<std::vector<std::size_t>>{
           {}, {1}, {2, 3}, {5, 38, 39, 71}, {31, 32, 33, 64, 97, 299}}) {
    std::string pieces(payload.size(), '\0');
    std::size_t from = 0;
    auto upTo = cuts;
    // The end of the payload closes the last piece; with no cuts at all there is just one.
    upTo.push_back(payload.size());
    for (std::size_t to : upTo) {
      // The key has to be turned to the piece's start: a piece that begins at offset 5 must start
      // with key byte 1, as 5 % 4 is 1.
      copyMasked(pieces.data() + from, std::string_view(payload).substr(from, to - from),
                 maskFrom(mask, from));
      from = to;
    }
    EXPECT_EQ(pieces, whole) << cuts.size() << " cuts";
  }
}

TEST(WebSocketServerFrames, EveryLengthFormIsTheShortestAndUnmasked) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 5 + 1);
    boost::beast::flat_buffer buf;
    appendServerFrame(buf, Opcode::text, n,
                      [&](char* at) { std::memcpy(at, payload.data(), payload.size()); });
    const std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    // Compared byte for byte with the test's own encoder, which picks the shortest form and writes
    // no mask.
    EXPECT_EQ(out, serverFrame(kFinText, payload));
    EXPECT_EQ(serverHeaderSize(n) + n, out.size());
  }
}

// A client's frames as a server reads them: masked on the wire, unmasked in what comes back.
TEST(WebSocketMessageReader, ReadsAClientsMaskedFramesAndRefusesUnmaskedOnes) {
  boost::beast::flat_buffer buf;
  std::uint32_t mask = 0x11223344;
  auto add = [&](Opcode op, std::string_view payload) {
    appendClientFrame(buf, op, payload.size(), mask,
                      [&](char* at, std::uint32_t key) { copyMasked(at, payload, key); });
    // Every frame gets another key, so a reader that held on to the first one would garble the
    // second message. The unsigned arithmetic wraps around harmlessly.
    mask = mask * 2654435761u + 1;
  };
  add(Opcode::text, "one");
  add(Opcode::ping, "ping");
  add(Opcode::text, std::string(300, 'y'));
  // The code 1000 is 0x03e8, high byte first. The literal is split because the "b" of "bye" would
  // otherwise be read as part of the hex escape.
  add(Opcode::close, std::string("\x03\xe8") + "bye");
  const std::string wire(static_cast<const char*>(buf.data().data()), buf.size());
  const std::vector<Seen> want = {
      {Kind::text, "one", 0},
      {Kind::ping, "ping", 0},
      {Kind::text, std::string(300, 'y'), 0},
      {Kind::close, "bye", 1000},
  };
  for (std::size_t step : {1u, 5u, 64u, 4096u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(readAll(wire, step, 512, Sender::client), want);
  }
  const std::vector<Seen> refused = {{Kind::error, "", kProtocolError}};
  EXPECT_EQ(readAll(serverFrame(kFinText, "plain"), 64, 64, Sender::client), refused);
}

// The worked example of the WebSocket standard.
TEST(WebSocketHandshake, AcceptAnswersTheKey) {
  EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketMessageReader, ReadsMessagesWhateverPiecesTheyArriveIn) {
  // The ping arrives between two fragments and is reported before the message they form. The pong
  // is consumed without a result, which is why it does not appear in the expected list.
  const std::string wire = serverFrame(kFinText, "one") + serverFrame(0x8a, "pong") +
                           serverFrame(0x01, "fr") + serverFrame(0x89, "ping") +
                           serverFrame(0x00, "ag") + serverFrame(0x80, "ments") +
                           serverFrame(kFinText, std::string(200, 'x')) +
                           serverFrame(0x88, std::string("\x03\xe8") + "bye");
  const std::vector<Seen> want = {
      {Kind::text, "one", 0},       {Kind::ping, "ping", 0},
      {Kind::text, "fragments", 0}, {Kind::text, std::string(200, 'x'), 0},
      {Kind::close, "bye", 1000},
  };
  // Pieces of one byte cut through headers and length fields as well as payloads.
  for (std::size_t step : {1u, 3u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(readAll(wire, step, 256), want);
  }
}

TEST(WebSocketMessageReader, BrokenFramingFailsWithTheCloseCodeToAnswer) {
  struct Case {
    const char* name;
    std::string wire;
    Seen want;
  };
  // As long as the default limit of readAll, so a single byte more is too much.
  const std::string limit(64, 'l');
  // In the case over the limit only the two header bytes are fed, so the announced length of 65
  // must be enough to refuse it. The two fragments of 64 and 1 bytes are each allowed, but not
  // their sum.
  const Case cases[] = {
      {"masked server frame", std::string("\x81\x83") + "abcdxyz", {Kind::error, "", 1002}},
      {"reserved bit", serverFrame(0xc1, "x"), {Kind::error, "", 1002}},
      {"unknown opcode", serverFrame(0x83, "x"), {Kind::error, "", 1002}},
      {"control frame over 125 bytes",
       serverFrame(0x89, std::string(126, 'p')),
       {Kind::error, "", 1002}},
      {"fragmented control frame", serverFrame(0x09, "p"), {Kind::error, "", 1002}},
      {"continuation without a start", serverFrame(0x80, "x"), {Kind::error, "", 1002}},
      {"text inside a fragmented message",
       serverFrame(0x01, "a") + serverFrame(kFinText, "b"),
       {Kind::error, "", 1002}},
      {"long length form for a short payload",
       serverFrame(kFinText, "short", 16),
       {Kind::error, "", 1002}},
      {"close with a one-byte payload", serverFrame(0x88, "\x03"), {Kind::error, "", 1002}},
      {"message over the limit, before its payload",
       serverFrame(kFinText, limit + "!").substr(0, 2),
       {Kind::error, "", 1009}},
      {"fragments over the limit",
       serverFrame(0x01, limit) + serverFrame(0x80, "!"),
       {Kind::error, "", 1009}},
      {"a message of exactly the limit", serverFrame(kFinText, limit), {Kind::text, limit, 0}},
      {"close without a code", serverFrame(0x88, ""), {Kind::close, "", kNoCode}},
      {"binary message", serverFrame(0x82, "bin"), {Kind::binary, "bin", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = readAll(c.wire, c.wire.size());
    // Exactly one result: a message that breaks halfway must not hand out its first part before
    // the error.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.want);
  }
}

TEST(WebSocketMessageReader, AFailedReaderStaysFailed) {
  MessageReader reader(64);
  // The second frame is valid and already in the buffer, so a reader that merely skipped the
  // broken one would return "later" as text.
  const std::string wire = serverFrame(0xc1, "x") + serverFrame(kFinText, "later");
  auto& buf = reader.input();
  auto room = buf.prepare(wire.size());
  std::memcpy(room.data(), wire.data(), wire.size());
  buf.commit(wire.size());
  EXPECT_EQ(reader.next().kind, Kind::error);
  const Incoming again = reader.next();
  EXPECT_EQ(again.kind, Kind::error);
  EXPECT_EQ(again.code, kProtocolError);
}

}  // namespace
}  // namespace quorvia::websocket
