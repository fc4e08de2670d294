#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvia::json {
namespace {

struct Record {
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
};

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
  EXPECT_FALSE(f.readDouble("ratio", d));
  EXPECT_EQ(d, 1500.0);
  std::int64_t n = 0;
  EXPECT_FALSE(f.readInt64("count", n));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(f.find("ratio")->text(), "1.5e3");
}

TEST(JsonWrite, EscapesAndCompactForm) {
  Writer w;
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
  };
  for (const auto& c : cases) {
    auto s = formatDouble(c.d);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value, c.text);
    double back = std::strtod(s.value.c_str(), nullptr);
    EXPECT_EQ(back, c.d);
  }
  EXPECT_FALSE(formatDouble(std::nan("")).ok());
  EXPECT_FALSE(formatDouble(std::numeric_limits<double>::infinity()).ok());
  Writer w;
  w.number(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(w.error());
}

}  // namespace
}  // namespace quorvia::json
