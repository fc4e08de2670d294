/*
 * Exercises the JSON reader, the writer and the conversions between doubles and text. Reading goes
 * from parse() to a Value and on through Fields, which looks up typed members by key; writing goes
 * through the streaming Writer, or through write() for maps and parsed values. The number tests
 * send one shared set of doubles through formatDouble and back, and compare bits rather than
 * values. Checks that need the standard library's floating-point from_chars or to_chars are
 * compiled only where QUORVIA_DOUBLE_FROM_CHARS is set.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "internal/base/json_numbers.hpp"

namespace quorvia::json {
namespace {

// The initial values double as the expected result for absent or null keys: a document without
// count must leave 0 here.
struct Record {
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
};

// Stops at the first error; an Error that tests false means success. Fields read before a failure
// may already be stored in r, so each caller passes a fresh Record.
Error decode(std::string_view text, Record& r) {
  auto v = parse(text);
  if (!v.ok()) return v.err;
  auto f = Fields::of(v.value);
  if (!f.ok()) return f.err;
  if (auto e = f.value.readString("name", r.name)) return e;
  if (auto e = f.value.readInt64("count", r.count)) return e;
  if (auto e = f.value.readDouble("ratio", r.ratio)) return e;
  return f.value.readBool("flag", r.flag);
}

TEST(JsonRead, RecordsMatchKeysLenientlyAndLastWins) {
  struct Case {
    const char* text;
    std::string name;
    std::int64_t count;
  } cases[] = {
      {R"({"name":"a","count":1})", "a", 1},
      {R"({"NAME":"a","Count":2})", "a", 2},                        // letter case ignored
      {R"({"name":"a","name":"b"})", "b", 0},                       // last wins
      {R"({"name":"a","Name":"b","NAME":"c"})", "c", 0},            // last across case variants
      {R"({"name":"a","other":[1,{"x":null}],"z":true})", "a", 0},  // unknown keys ignored
      {R"({"name":null,"count":null})", "", 0},                     // null is absent
      {R"({"name":"a","name":null})", "", 0},  // a later null clears an earlier value
      {"{\"n\xC3\xA4me\":\"x\"}", "", 0},      // no fold makes a-umlaut an a
      {R"({"count":-9223372036854775808})", "", std::numeric_limits<std::int64_t>::min()},
      {R"({"count":9223372036854775807})", "", std::numeric_limits<std::int64_t>::max()},
      {" \n{\"count\":-0}\t", "", 0},
  };
  for (const auto& c : cases) {
    Record r;
    auto e = decode(c.text, r);
    ASSERT_FALSE(e) << c.text << ": " << e.message();
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
  }
}

TEST(JsonRead, NonAsciiFoldsMatchTheirAsciiLetters) {
  EXPECT_TRUE(keyMatches("\xC5\xBFite_id", "site_id"));  // U+017F long s
  EXPECT_TRUE(
      keyMatches("\xE2\x84\xAA"
                 "ey",
                 "key"));  // U+212A Kelvin sign
  EXPECT_TRUE(keyMatches("Pool_ID", "pool_id"));
  EXPECT_FALSE(keyMatches("pool_i", "pool_id"));
  EXPECT_FALSE(keyMatches("pool_idd", "pool_id"));
  EXPECT_FALSE(keyMatches("p\xC3\xB6ol_id", "pool_id"));
}

TEST(JsonRead, WrongTypesAndBadNumbersAreErrors) {
  // Integers one step beyond either end of int64 are refused rather than wrapped, and 1.0 and 1e2
  // are refused for an integer field although their values are whole. The last three rows are
  // valid JSON but not objects, which a record needs.
  const char* bad[] = {
      R"({"name":1})",
      R"({"name":true})",
      R"({"count":"1"})",
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"count":-9223372036854775809})",
      R"({"ratio":"0.5"})",
      R"({"ratio":1e400})",
      R"({"flag":"true"})",
      R"({"flag":0})",
      R"([1,2])",
      R"("text")",
      R"(null)",
  };
  for (const char* text : bad) {
    Record r;
    EXPECT_TRUE(decode(text, r)) << text;
  }
}

TEST(JsonRead, MalformedDocumentsAreErrors) {
  const char* bad[] = {"",           "{",           R"({"a":1} x)", R"({"a":1}{})",
                       R"({'a':1})", R"({"a":01})", R"({"a":1,})",  "nul"};
  for (const char* text : bad) EXPECT_FALSE(parse(text).ok()) << text;
}

TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
  // Depth counts the containers around the innermost 1: nested(2, "[", "]") gives [[1]].
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "]")).ok());
  EXPECT_TRUE(parse(nested(kMaxDepth, "{\"a\":", "}")).ok());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "[", "]")).ok());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "{\"a\":", "}")).ok());
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(nested(200000, "[", "]")).ok());
  EXPECT_FALSE(parse(std::string(200000, '[')).ok());
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacters) {
  // FF never occurs in UTF-8, and C3 opens a two-byte sequence that z does not continue, so each
  // becomes one U+FFFD (EF BF BD) and z survives. The valid pair C3 A4 passes unchanged. Keys are
  // repaired like values.
  auto v = parse("{\"n\xFFme\":\"a\xC3\xA4\xFF\xC3z\"}");
  ASSERT_TRUE(v.ok()) << v.err.message();
  const auto& member = v.value.members().at(0);
  EXPECT_EQ(member.first, "n\xEF\xBF\xBDme");
  EXPECT_EQ(member.second.text(), "a\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(JsonRead, NumbersKeepTheirTextAndConvert) {
  auto v = parse(R"({"ratio":1.5e3,"count":12})");
  ASSERT_TRUE(v.ok());
  auto f = Fields::of(v.value).value;
  double d = 0;
  // The readers return an Error, so false means the value was read.
  EXPECT_FALSE(f.readDouble("ratio", d));
  EXPECT_EQ(d, 1500.0);
  std::int64_t n = 0;
  EXPECT_FALSE(f.readInt64("count", n));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(f.find("ratio")->text(), "1.5e3");
}

TEST(JsonWrite, EscapesAndCompactForm) {
  Writer w;
  // Besides quotes and control characters, the writer escapes <, > and &, and U+2028, given here
  // as its bytes E2 80 A8.
  w.beginObject()
      .key("b")
      .string("<a href=\"x\">&amp;</a>\n\t\x01\xE2\x80\xA8")
      .key("a")
      .beginArray()
      .integer(-5)
      .boolean(true)
      .null()
      .beginArray()
      .endArray()
      .endArray()
      .key("c")
      .beginObject()
      .endObject()
      .endObject();
  ASSERT_FALSE(w.error());
  EXPECT_EQ(
      w.str(),
      R"({"b":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\t\u0001\u2028","a":[-5,true,null,[]],"c":{}})");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  Writer w;
  w.string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(w.str(), R"("a\ufffdb\ufffd")");
}

TEST(JsonWrite, MapKeysInByteOrder) {
  Map m;
  m["secret"] = Value::string("s");
  m["connector_id"] = Value::string("c");
  m["platform"] = Value::string("mac");
  m["Zeta"] = Value::integer(1);
  // This order needs bytes compared as unsigned: as a signed char, C3 would be negative and sort
  // first.
  m["\xC3\xA4"] = Value::boolean(true);  // bytes above ASCII sort last
  auto out = write(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value,
            "{\"Zeta\":1,\"connector_id\":\"c\",\"platform\":\"mac\",\"secret\":\"s\",\"\xC3\xA4\":"
            "true}");
}

TEST(JsonWrite, ObjectValuesSortKeysAndKeepTheLastRepeat) {
  auto v = parse(R"({"b":1,"a":{"y":2,"x":[1.50,"s"]},"b":3})");
  ASSERT_TRUE(v.ok());
  auto out = write(v.value);
  ASSERT_TRUE(out.ok());
  // 1.50 keeps its trailing zero because a parsed number is written with its source text.
  EXPECT_EQ(out.value, R"({"a":{"x":[1.50,"s"],"y":2},"b":3})");
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1700000000.5, "1700000000.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {0.00001234, "0.00001234"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e16 + 2, "10000000000000002"},
      {0x1p63, "9223372036854775808"},
      // Whole numbers past 2^53 are written exactly, not as their shortest digits and zeros.
      {123456789012345678901.0, "123456789012345683968"},
      {std::nextafter(1e21, 0.0), "999999999999999868928"},
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21. So 1e-6 gives
  // 0.000001, while the next smaller double needs an exponent. Zero is written plainly and keeps
  // its sign.
  for (const auto& c : cases) {
    auto s = formatDouble(c.d);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value, c.text);
    double back = std::strtod(s.value.c_str(), nullptr);
    // This comparison treats -0.0 and 0.0 as equal; the sign is covered by the text check above.
    EXPECT_EQ(back, c.d);
  }
  EXPECT_FALSE(formatDouble(std::nan("")).ok());
  EXPECT_FALSE(formatDouble(std::numeric_limits<double>::infinity()).ok());
  Writer w;
  // The failure is kept in the writer, so it shows only when error() is asked.
  w.number(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(w.error());
}

// Copies the bits with memcpy, since reading them through a cast pointer would break the aliasing
// rules. Some patterns are infinities or NaN, so callers must filter the result or restrict the
// bits.
double fromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Doubles where formatting goes wrong if it goes wrong anywhere: every power of two (their
// lower neighbour is nearer than the upper), powers of ten, the edges of plain notation, whole
// numbers beyond 2^53 and 2^64, subnormals, and random doubles across the whole range and
// across the range written without exponent.
std::vector<double> testDoubles() {
  // 2.2250738585072009e-308 is the largest subnormal and 2.2250738585072014e-308 the smallest
  // normal double, so the pair straddles the point where precision starts to shrink.
  std::vector<double> out = {0.0,
                             -0.0,
                             5e-324,
                             2.2250738585072009e-308,
                             2.2250738585072014e-308,
                             std::numeric_limits<double>::max(),
                             1e-6,
                             1e21,
                             0x1p53,
                             0x1p64};
  // 2^-1074 is the smallest subnormal and 2^1023 the largest finite power of two; ldexp gives each
  // one exactly.
  for (int e = -1074; e <= 1023; ++e) out.push_back(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e) out.push_back(std::pow(10.0, e));
  for (double edge : {1e-6, 1e21, 0x1p53, 0x1p63, 0x1p64}) {
    out.push_back(std::nextafter(edge, 0.0));
    out.push_back(std::nextafter(edge, 1e300));
  }
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 random(29);
  for (int i = 0; i < 30000; ++i) {
    const double any = fromBits(random());
    // One pattern in 2048 has all exponent bits set and is an infinity or NaN, which formatDouble
    // refuses.
    if (std::isfinite(any)) out.push_back(any);
    // Drawing the exponent spreads the values evenly over the orders of magnitude; drawing the
    // value itself would leave nearly all of them close to 1e21.
    const double exponent = std::uniform_real_distribution<double>(-7, 21)(random);
    out.push_back(std::pow(10.0, exponent));
    out.push_back(static_cast<double>(random() % 100000) / 100);
  }
  return out;
}

// Compares bits because == would accept 0.0 for -0.0 and hide a lost sign.
bool sameDouble(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(JsonNumbers, EveryFormattedDoubleReadsBackExactly) {
  for (double d : testDoubles()) {
    for (double signed_ : {d, -d}) {
      auto text = formatDouble(signed_);
      ASSERT_TRUE(text.ok()) << signed_;
      double back = 1;
      ASSERT_TRUE(numbers::readWithStrtod(text.value, back)) << text.value;
      ASSERT_TRUE(sameDouble(back, signed_)) << text.value;
#if QUORVIA_DOUBLE_FROM_CHARS
      ASSERT_TRUE(numbers::readWithFromChars(text.value, back)) << text.value;
      ASSERT_TRUE(sameDouble(back, signed_)) << text.value;
#endif
    }
  }
}

// The smallest double is about 4.94e-324. 2.5e-324 is just over half of it and rounds up, while
// 2.4e-324 is under half, rounds to zero and is refused; a text that really spells zero, such as
// 0e999999, is accepted. Plain strtod would take leading blanks, a plus sign, hex, inf and nan, so
// the reader has to refuse these itself.
TEST(JsonNumbers, TheStrtodReaderTakesWhatFromCharsTakes) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},
      {"-0", true, -0.0},
      {"0e999999", true, 0},
      {"5e-324", true, 5e-324},
      {"2.5e-324", true, 5e-324},
      {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
      {".5", true, 0.5},
      {"1.", true, 1},
      {"2.4e-324", false, 0},  // rounds to zero
      {"-1e-400", false, 0},
      {"1.7976931348623159e308", false, 0},  // rounds to infinity
      {"1e309", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"+1", false, 0},
      {"-+1", false, 0},
      {"0x10", false, 0},
      {"0x1p3", false, 0},
      {"inf", false, 0},
      {"-infinity", false, 0},
      {"nan", false, 0},
      {"1e", false, 0},
      {"1,5", false, 0},
      {"1.5 ", false, 0},
  };
  for (const auto& c : cases) {
    double got = 7;
    EXPECT_EQ(numbers::readWithStrtod(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(sameDouble(got, c.value)) << c.text;
    } else {
      EXPECT_EQ(got, 7) << c.text;  // left as it was
    }
#if QUORVIA_DOUBLE_FROM_CHARS
    double want = 7;
    EXPECT_EQ(numbers::readWithFromChars(c.text, want), c.ok) << c.text;
    // Holds for refused texts too: both variables must still be 7.
    EXPECT_TRUE(sameDouble(got, want)) << c.text;
#endif
  }
}

#if QUORVIA_DOUBLE_FROM_CHARS
// The formatter before it left std::to_chars, which Apple offers for double only from macOS
// 13.3: the output must not have changed.
std::string toCharsFormat(double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto end =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed)
          .ptr;
  std::string s(buf, end);
  const auto n = s.size();
  // to_chars writes at least two exponent digits, so 1e-07 loses its zero and becomes 1e-7.
  // Positive exponents start at 21 here and need no trimming. Exponent form has at least five
  // characters, which keeps n - 4 in range.
  if (exponent && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

TEST(JsonNumbers, FormatWritesWhatToCharsWrote) {
  for (double d : testDoubles()) {
    for (double signed_ : {d, -d}) ASSERT_EQ(formatDouble(signed_).value, toCharsFormat(signed_));
  }
}

// Decimal texts exactly between two doubles (a tie, which goes to the even one) and a hair
// above, where a reader that rounds wrongly gives the neighbour: both readers must give the
// same double for each. The long double of x86 holds the middle exactly.
TEST(JsonNumbers, BothReadersRoundTiesAlike) {
  std::mt19937_64 random(1291);
  for (int i = 0; i < 20000; ++i) {
    // The shift clears the sign bit and the top exponent bit, so the value stays below 2 and its
    // upper neighbour is finite as well.
    const double d = fromBits(random() >> 2);  // positive and finite
    const long double next = std::nextafter(d, std::numeric_limits<double>::infinity());
    // next is a long double, so the sum is computed in that type; in plain double it would round
    // back to one of the two neighbours.
    const long double middle = d + (next - d) / 2;
    std::string tie(1024, '\0');
    // 800 decimals are enough to write any such middle in full, so the text is the exact tie and
    // not a rounded one.
    auto end = std::to_chars(tie.data(), tie.data() + tie.size(), middle,
                             std::chars_format::scientific, 800)
                   .ptr;
    tie.resize(static_cast<std::size_t>(end - tie.data()));
    std::string above = tie;
    // Adds one more digit after the 800 decimals: 1.50...0e-05 becomes 1.50...01e-05, just past
    // the tie, so the upper neighbour is now the nearest.
    above.insert(above.find('e'), "1");
    for (const auto& text : {tie, above}) {
      double viaStrtod = 0, viaFromChars = 0;
      const bool ok = numbers::readWithStrtod(text, viaStrtod);
      ASSERT_EQ(ok, numbers::readWithFromChars(text, viaFromChars)) << text;
      ASSERT_TRUE(sameDouble(viaStrtod, viaFromChars)) << text;
    }
  }
}
#endif

}  // namespace
}  // namespace quorvia::json
