/*
 * Checks the JSON text frames exchanged between a connector and its relay, in both directions. On
 * the way in, parseFrame turns message text into a record, or fails when the key set, a value's
 * type or the JSON itself breaks the rules. On the way out, builder functions make a FrameObject
 * that encodeFrame turns into compact text under a size limit, while encodeDataFrame and
 * writeDataFrame produce data frames directly and must give the same bytes. The tests share
 * constant strings and one quoting helper, and do not depend on each other's order. Results are
 * read through ok() first, then value or err.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/websocket_frames.hpp"
#include "tavrel/session_frame.hpp"

namespace quorvia::tavrel {
namespace {

// Sixty-four lowercase hex digits, so it passes validStreamID and can stand in for a real id in
// both directions.
const std::string kID(64, 'a');
const std::string kNonce = std::string(32, '0') + std::string(32, 'f');

// Adds the quotes but escapes nothing, so it suits text without quotes, backslashes or control
// characters. The raw literals below therefore stop right after a colon and let this supply the
// whole JSON string.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

struct AcceptCase {
  const char* name;
  // An owning string, because most messages are joined at run time from raw literals and the
  // quoted id.
  std::string message;
};

// Frames the relay may send, each with exactly the keys of its type and form.
TEST(ParseFrame, AcceptsEveryRelayFrameWithItsExactKeySet) {
  const std::string id = quoted(kID);
  // An open frame has three forms, told apart by their keys: target with port, address with port
  // and protocol, or ethernet alone. Success here says nothing about the values: a null id and a
  // nonce of "n" both pass, so a caller that needs a well-formed id has to test it separately with
  // validStreamID.
  const AcceptCase cases[] = {
      {"role active", R"({"type":"role","nonce":)" + quoted(kNonce) +
                          R"(,"role":"active","generation":3,"ttl_ms":15000,"heartbeat_ms":5000})"},
      {"role standby written out",
       R"({"type":"role","nonce":"n","role":"standby","generation":0,"ttl_ms":0,"heartbeat_ms":5000})"},
      {"open target form", R"({"type":"open","id":)" + id + R"(,"target":"meter-1","port":502})"},
      {"open network form", R"({"type":"open","id":)" + id +
                                R"(,"address":"192.168.1.50","port":502,"protocol":"tcp"})"},
      {"open ethernet form", R"({"type":"open","id":)" + id + R"(,"ethernet":"site"})"},
      {"ready", R"({"type":"ready","id":)" + id + "}"},
      {"data", R"({"type":"data","id":)" + id + R"(,"data":"AA=="})"},
      {"window", R"({"type":"window","id":)" + id + R"(,"credit":8192})"},
      {"end", R"({"type":"end","id":)" + id + "}"},
      {"close", R"({"type":"close","id":)" + id + "}"},
      {"white space around", " \n{ \"type\" : \"end\" , \"id\" : " + id + " }\t\r\n"},
      {"keys in any order", R"({"id":)" + id + R"(,"type":"end"})"},
      {"null value still counts as key", R"({"type":"end","id":null})"},
  };
  for (const auto& c : cases) {
    auto r = parseFrame(c.message);
    EXPECT_TRUE(r.ok()) << c.name << ": " << c.message;
  }
}

TEST(ParseFrame, DecodesValuesIntoTheRecord) {
  auto role = parseFrame(R"({"type":"role","nonce":"abc","role":"active","generation":)"
                         R"(9223372036854775807,"ttl_ms":-5,"heartbeat_ms":5000})");
  // ASSERT rather than EXPECT, so the test stops before reading a value that a failed parse did
  // not fill.
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role.value.Type, "role");
  EXPECT_EQ(role.value.Nonce, "abc");
  EXPECT_EQ(role.value.Role, "active");
  // The largest int64 must arrive exactly. A parser that went through double would round it to
  // 9223372036854775808, one too many.
  EXPECT_EQ(role.value.Generation, INT64_MAX);
  // Negative numbers are accepted, since parsing checks that a field is an integer and not that it
  // makes sense.
  EXPECT_EQ(role.value.TTL, -5);
  EXPECT_EQ(role.value.Heartbeat, 5000);

  auto open = parseFrame(R"({"type":"open","id":)" + quoted(kID) +
                         R"(,"address":"10.0.0.1","port":-9223372036854775808,"protocol":"udp"})");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value.ID, kID);
  EXPECT_EQ(open.value.Address, "10.0.0.1");
  // The port is not range checked either: the smallest int64 comes through unchanged, so a frame
  // that parses may still hold a port no socket could use.
  EXPECT_EQ(open.value.Port, INT64_MIN);
  EXPECT_EQ(open.value.Protocol, "udp");
  EXPECT_TRUE(open.value.Target.empty());

  // The last occurrence of a repeated key is the value kept, and the key counts once.
  auto data =
      parseFrame(R"({"type":"data","id":)" + quoted(kID) + R"(,"data":"AQ==","data":"Ag=="})");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value.Data, "Ag==");

  // A null leaves the field empty.
  auto nul = parseFrame(R"({"type":"window","id":)" + quoted(kID) + R"(,"credit":null})");
  ASSERT_TRUE(nul.ok());
  // After parsing, a null credit cannot be told from a credit of 0.
  EXPECT_EQ(nul.value.Credit, 0);
}

// Data frames come in every shape a JSON writer may give them; each is read by its content.
TEST(ParseFrame, ReadsDataFramesOfEveryShapeAlike) {
  const std::string id = quoted(kID);
  // The data member is the expected text after JSON unescaping, still in base64. It is neither
  // decoded nor checked at this stage, which is why the non-ASCII case succeeds. Where type is
  // repeated, the last one decides which keys are allowed: "end" followed by "data" is judged as a
  // data frame.
  struct Case {
    const char* name;
    std::string message;
    bool ok;
    std::string data;
  } cases[] = {
      {"compact, sorted", R"({"data":"AQI=","id":)" + id + R"(,"type":"data"})", true, "AQI="},
      {"compact, type first", R"({"type":"data","id":)" + id + R"(,"data":"AQI="})", true, "AQI="},
      {"white space", R"({ "data" : "AQI=", "id":)" + id + R"(,"type":"data"})", true, "AQI="},
      {"escaped character", R"({"data":"AQI=","id":)" + id + R"(,"type":"data"})", true, "AQI="},
      {"escaped slash", R"({"data":"+\/8=","id":)" + id + R"(,"type":"data"})", true, "+/8="},
      {"repeated data key", R"({"data":"AQ==","data":"AQI=","id":)" + id + R"(,"type":"data"})",
       true, "AQI="},
      {"repeated type key", R"({"type":"end","data":"AQI=","id":)" + id + R"(,"type":"data"})",
       true, "AQI="},
      {"non-ASCII text", "{\"data\":\"\xc3\xa4\",\"id\":" + id + ",\"type\":\"data\"}", true,
       "\xc3\xa4"},
      {"invalid UTF-8", "{\"data\":\"\xff\",\"id\":" + id + ",\"type\":\"data\"}", false, ""},
      {"control character", "{\"data\":\"A\tQ==\",\"id\":" + id + ",\"type\":\"data\"}", false, ""},
      {"extra key", R"({"data":"AQI=","id":)" + id + R"(,"type":"data","credit":1})", false, ""},
      {"key in upper case", R"({"Data":"AQI=","id":)" + id + R"(,"type":"data"})", false, ""},
      {"type other than data", R"({"data":"AQI=","id":)" + id + R"(,"type":"end"})", false, ""},
      {"missing closing brace", R"({"data":"AQI=","id":)" + id + R"(,"type":"data")", false, ""},
      {"unterminated value", R"({"data":"AQI=,"id":)" + id + R"(,"type":"data"})", false, ""},
  };
  // Long payloads with one unusual byte far inside, on both sides of a word boundary.
  const std::string plain(1000, 'Q');
  // The inner text goes in as raw JSON, so a caller writes its own escapes: backslash and slash
  // are two bytes here but one in the result. It starts 1000 bytes into the value, a multiple of
  // eight; cases that begin with an extra A move the unusual byte to offset 1001.
  auto longData = [&](std::string_view inner) {
    return R"({"data":")" + plain + std::string(inner) + plain + R"(","id":)" + id +
           R"(,"type":"data"})";
  };
  // JSON forbids unescaped bytes below 0x20, so 0x1f is refused while 0x7f, the delete character,
  // is kept as it stands. The byte 0x80 is a UTF-8 continuation without a lead byte, so it makes
  // the message invalid.
  const Case longCases[] = {
      {"long, escaped slash", longData("\\/"), true, plain + "/" + plain},
      {"long, delete character", longData("\x7f"), true, plain + "\x7f" + plain},
      {"long, odd offset escape", longData("A\\u0041"), true, plain + "AA" + plain},
      {"long, tab", longData("\t"), false, ""},
      {"long, unit separator", longData("\x1f"), false, ""},
      {"long, invalid UTF-8", longData("A\x80"), false, ""},
  };
  for (const auto& c : longCases) {
    auto r = parseFrame(c.message);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // A wrong outcome has already been reported above; the guard keeps the loop from also reading
    // the value of a failed parse.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value.Data, c.data) << c.name;
    }
  }
  for (const auto& c : cases) {
    auto r = parseFrame(c.message);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << c.message;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value.Type, "data") << c.name;
      // Checking the id as well shows that the keys after the data value are still found, whatever
      // escapes or spaces that value contained.
      EXPECT_EQ(r.value.ID, kID) << c.name;
      EXPECT_EQ(r.value.Data, c.data) << c.name;
    }
  }
}

TEST(ParseFrame, RefusesKeySetsAndValuesOutsideTheRules) {
  const std::string id = quoted(kID);
  // Reuses the accept struct, but here each message must fail. An empty address does not select
  // the network form, so that frame is held to the target form, where address and protocol are
  // extra keys and target is missing. Numbers must be plain integers: 1.0 and 1e3 are refused
  // although their values are whole, and 9223372036854775808 is one above the int64 range.
  const AcceptCase cases[] = {
      {"extra key", R"({"type":"end","id":)" + id + R"(,"data":"AA=="})"},
      {"missing id", R"({"type":"end"})"},
      {"key differs in case", R"({"Type":"close","id":)" + id + "}"},
      {"id key in upper case", R"({"type":"close","ID":)" + id + "}"},
      {"same key in two cases", R"({"type":"close","id":)" + id + R"(,"Id":)" + id + "}"},
      {"role without generation",
       R"({"type":"role","nonce":"n","role":"standby","ttl_ms":0,"heartbeat_ms":5000})"},
      {"network form plus target",
       R"({"type":"open","id":)" + id +
           R"(,"address":"192.168.1.50","port":502,"protocol":"tcp","target":"x"})"},
      {"address and ethernet both set",
       R"({"type":"open","id":)" + id + R"(,"address":"10.0.0.1","ethernet":"s"})"},
      {"empty address judged by target form",
       R"({"type":"open","id":)" + id + R"(,"address":"","port":502,"protocol":"tcp"})"},
      {"network form without protocol",
       R"({"type":"open","id":)" + id + R"(,"address":"10.0.0.1","port":502})"},
      {"hello from relay", R"({"type":"hello"})"},
      {"heartbeat from relay", R"({"type":"heartbeat","nonce":"n"})"},
      {"unknown type", R"({"type":"ping","id":)" + id + "}"},
      {"no type", R"({"id":)" + id + "}"},
      {"type of wrong case", R"({"type":"END","id":)" + id + "}"},
      {"type not a string", R"({"type":1,"id":)" + id + "}"},
      {"credit as string", R"({"type":"window","id":)" + id + R"(,"credit":"1"})"},
      {"credit with fraction", R"({"type":"window","id":)" + id + R"(,"credit":1.0})"},
      {"credit with exponent", R"({"type":"window","id":)" + id + R"(,"credit":1e3})"},
      {"credit above int64",
       R"({"type":"window","id":)" + id + R"(,"credit":9223372036854775808})"},
      {"credit below int64",
       R"({"type":"window","id":)" + id + R"(,"credit":-9223372036854775809})"},
      {"port with fraction", R"({"type":"open","id":)" + id + R"(,"target":"t","port":502.5})"},
      {"port as bool", R"({"type":"open","id":)" + id + R"(,"target":"t","port":true})"},
      {"id as number", R"({"type":"end","id":5})"},
      {"data as array", R"({"type":"data","id":)" + id + R"(,"data":["AA=="]})"},
      {"wrongly typed unrelated field", R"({"type":"end","id":)" + id + R"(,"port":"x"})"},
      {"array at top level", R"([{"type":"end","id":)" + id + "}]"},
      {"string at top level", quoted("end")},
      {"two objects", R"({"type":"end","id":)" + id + R"(}{"type":"end","id":)" + id + "}"},
      {"trailing garbage", R"({"type":"end","id":)" + id + "} x"},
      {"truncated", R"({"type":"end","id":)" + id},
      {"empty message", ""},
      {"invalid utf-8", "{\"type\":\"end\",\"id\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    auto r = parseFrame(c.message);
    EXPECT_FALSE(r.ok()) << c.name << ": " << c.message;
    // The failure must be of the kind closed() reports, not just any error.
    EXPECT_TRUE(r.err.closed()) << c.name;
  }
}

TEST(StreamID, IsExactlySixtyFourLowercaseHexDigits) {
  EXPECT_TRUE(validStreamID(kID));
  // 32 + 31 + 1 characters make 64, covering the digits 0, 9 and f. The refusals below are one
  // character short, one too long, an upper case letter, and g, the first letter past the hex
  // range.
  EXPECT_TRUE(validStreamID(std::string(32, '0') + std::string(31, '9') + "f"));
  EXPECT_FALSE(validStreamID(std::string(63, 'a')));
  EXPECT_FALSE(validStreamID(std::string(65, 'a')));
  EXPECT_FALSE(validStreamID(std::string(63, 'a') + "A"));
  EXPECT_FALSE(validStreamID(std::string(63, 'a') + "g"));
  EXPECT_FALSE(validStreamID(""));
}

TEST(OutgoingFrames, AreCompactWithSortedKeysAndOnlyTheirOwnKeys) {
  Profile p;
  p.Pool = "pool01";
  p.Instance = std::string(32, '1');
  p.Site = std::string(32, '2');
  p.Connector = std::string(32, '3');
  p.Version = 7;

  struct Case {
    const char* name;
    FrameObject f;
    std::string want;
  };
  // Keys are in byte order, so config_version precedes connector_id. The ethernet key is left out
  // when false, not written as false. An outgoing open names a service, unlike the incoming forms.
  // The bytes fb ff become "+/8=", which shows the standard base64 alphabet, with padding and with
  // the slash unescaped.
  const Case cases[] = {
      {"hello", helloFrame(p, false),
       R"({"config_version":7,"connector_id":")" + p.Connector + R"(","instance_id":")" +
           p.Instance + R"(","pool_id":"pool01","site_id":")" + p.Site + R"(","type":"hello"})"},
      {"hello with ethernet", helloFrame(p, true),
       R"({"config_version":7,"connector_id":")" + p.Connector +
           R"(","ethernet":true,"instance_id":")" + p.Instance +
           R"(","pool_id":"pool01","site_id":")" + p.Site + R"(","type":"hello"})"},
      {"heartbeat", heartbeatFrame(kNonce), R"({"nonce":")" + kNonce + R"(","type":"heartbeat"})"},
      {"open", openFrame(kID, "web"), R"({"id":")" + kID + R"(","service":"web","type":"open"})"},
      {"ready", readyFrame(kID), R"({"id":")" + kID + R"(","type":"ready"})"},
      {"data", dataFrame(kID, std::string("\xfb\xff", 2)),
       R"({"data":"+/8=","id":")" + kID + R"(","type":"data"})"},
      {"window", windowFrame(kID, 65536),
       R"({"credit":65536,"id":")" + kID + R"(","type":"window"})"},
      {"end", endFrame(kID), R"({"id":")" + kID + R"(","type":"end"})"},
      {"close", closeFrame(kID), R"({"id":")" + kID + R"(","type":"close"})"},
  };
  for (const auto& c : cases) {
    auto text = encodeFrame(c.f);
    ASSERT_TRUE(text.ok()) << c.name;
    // Comparing the whole text checks key order, spacing and absent keys at once.
    EXPECT_EQ(text.value, c.want) << c.name;
  }
}

TEST(OutgoingFrames, NothingLongerThanTheMessageLimitIsEncoded) {
  // The largest frame the connector builds: a full chunk is 11021 bytes.
  auto full = encodeFrame(dataFrame(kID, std::string(kMaxChunk, 'x')));
  ASSERT_TRUE(full.ok());
  // The keys, punctuation and 64-character id take 97 bytes, leaving 10924 for the payload, which
  // is 2731 base64 groups of four.
  EXPECT_EQ(full.value.size(), 11021u);

  // {"id":"<pad>","type":"end"} around a padding id: pick the pad so the frame is exactly at
  // the limit, then one byte over.
  const std::size_t overhead = std::string(R"({"id":"","type":"end"})").size();
  auto atLimit = encodeFrame(endFrame(std::string(kMaxFrameBytes - overhead, 'a')));
  ASSERT_TRUE(atLimit.ok());
  EXPECT_EQ(atLimit.value.size(), kMaxFrameBytes);
  auto over = encodeFrame(endFrame(std::string(kMaxFrameBytes - overhead + 1, 'a')));
  EXPECT_TRUE(over.err.closed());
  // Escaping counts: '<' becomes six bytes on the wire.
  auto escaped = encodeFrame(endFrame(std::string(kMaxFrameBytes / 6 + 1, '<')));
  EXPECT_TRUE(escaped.err.closed());
}

TEST(OutgoingFrames, DirectDataFrameMatchesTheGenericEncoder) {
  std::string payload;
  // Because 131 is odd, the low byte runs through all 256 values before repeating, so the payload
  // exercises every byte.
  for (std::size_t i = 0; i < kMaxChunk; ++i) payload += static_cast<char>(i * 131 + 7);
  const std::string unusualID = "<not a stream id>";
  struct Case {
    std::string id;
    std::size_t size;
  } cases[] = {{kID, 1}, {kID, 2}, {kID, 3}, {kID, 4096}, {kID, kMaxChunk}, {unusualID, 5}};
  // Sizes 1, 2 and 3 end in two, one and no base64 padding characters. The unusual id holds angle
  // brackets, which need escaping, so the direct path must handle that just as the generic one
  // does.
  for (const auto& c : cases) {
    const auto chunk = std::string_view(payload).substr(0, c.size);
    auto direct = encodeDataFrame(c.id, chunk);
    auto generic = encodeFrame(dataFrame(c.id, chunk));
    ASSERT_TRUE(direct.ok() && generic.ok()) << c.id << " " << c.size;
    EXPECT_EQ(direct.value, generic.value) << c.id << " " << c.size;
    // The in-place writer is exercised with well-formed ids only.
    if (!validStreamID(c.id)) continue;
    // Written masked in place, it is the same text masked as a WebSocket payload.
    const std::uint32_t mask = 0x1f2e3d4c;
    // writeDataFrame receives a bare pointer and no length, so the buffer must already have the
    // size dataFrameSize gives. A size too large would show up below as a mismatch in length.
    std::string masked(dataFrameSize(c.id, chunk.size()), '\0');
    writeDataFrame(masked.data(), c.id, chunk, mask);
    std::string expected = direct.value;
    websocket::maskInPlace(expected.data(), expected.size(), mask);
    EXPECT_EQ(masked, expected) << c.size;
  }
  // Nothing over the message limit leaves, by either path.
  EXPECT_TRUE(encodeDataFrame(kID, std::string(kMaxFrameBytes, 'x')).err.closed());
}

}  // namespace
}  // namespace quorvia::tavrel
