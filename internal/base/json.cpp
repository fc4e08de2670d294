/*
 * Reads JSON text into Value trees, picks typed fields out of them and writes values back as text.
 * parse drives Boost.JSON's streaming parser, whose events TreeBuilder assembles on a stack of
 * open containers. Numbers stay in their source spelling from parsing to writing and are converted
 * only when a caller asks for an int64 or a double. Fields looks members up by case-insensitive
 * name, and Writer tracks commas and escaping while it appends to one string. Both directions
 * share decodeUtf8, so they agree on which bytes are invalid.
 */
#include "internal/base/json.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "internal/base/json_numbers.hpp"

namespace quorvia::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::integer(std::int64_t n) {
  return numberText(std::to_string(n));
}

Result<Value> Value::number(double d) {
  auto text = formatDouble(d);
  if (!text.ok()) return text.err;
  return numberText(std::move(text.value));
}

// The text is stored unchecked and Writer::value emits it as it stands, so it must already be a
// valid JSON number.
Value Value::numberText(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::array;
  v.array_ = std::make_shared<const Array>(std::move(items));
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.kind_ = Kind::object;
  v.object_ = std::make_shared<const Object>(std::move(members));
  return v;
}

namespace {

std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i);

// Length of the run of ASCII bytes at the start of s, tested eight bytes at a time: most text
// the connector handles (base64 payloads, identifiers) is ASCII throughout.
std::size_t asciiPrefix(std::string_view s) {
  // The mask tests the top bit of eight bytes at once. A word with any such bit stops the loop,
  // and the byte loop below then finds the exact position; it also handles a tail shorter than
  // eight bytes. Eleven ASCII bytes and a two-byte character give one word step, three byte steps
  // and the result 11.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Text with each byte that starts no valid UTF-8 sequence replaced by U+FFFD, so that a stray
// byte in an answer costs one character instead of the whole document.
std::string validUtf8(std::string text) {
  if (isUtf8(text)) return text;  // the usual case: no copy
  std::string out;
  // Only one byte is skipped after a failure, so decoding resumes at the very next byte. A text
  // ending in the cut-off sequence E2 82 therefore gains two replacement characters, one for each
  // byte.
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeUtf8(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// Builds a Value tree that keeps every member of an object in document order, so that the
// record decoder can apply "last matching key wins" across keys that differ in letter case.
class TreeBuilder {
 public:
  // The parser requires these four limits of its handler. At their maximum they restrict nothing,
  // which leaves nesting depth, set in parse, as the bound.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // The frame is popped before add, so that the finished array lands in the container around it,
    // or becomes the result if there is none.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(Value::array(std::move(f.items)));
  }
  bool on_object_begin(ec_t&) {
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(Value::object(std::move(f.members)));
  }
  // The parser may deliver a string, key or number in several pieces. The part handlers collect
  // them in part_, and the closing event brings the last piece. UTF-8 is checked on the joined
  // text, so a sequence split between pieces is not mistaken for an invalid one.
  bool on_string_part(sv s, std::size_t, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) { return add(Value::string(validUtf8(finishPart(s)))); }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    // The key waits in the object's frame until its value is complete. Containers nested in that
    // value push frames of their own and cannot overwrite it.
    stack_.back().key = validUtf8(finishPart(s));
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in favour of its spelling, so an integer too large for 64 bits
  // keeps all its digits and 1.0 does not turn into 1.
  bool on_int64(std::int64_t, sv s, ec_t&) { return add(Value::numberText(finishPart(s))); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return add(Value::numberText(finishPart(s))); }
  bool on_double(double, sv s, ec_t&) { return add(Value::numberText(finishPart(s))); }
  bool on_bool(bool b, ec_t&) { return add(Value::boolean(b)); }
  bool on_null(ec_t&) { return add(Value()); }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  Value take() { return std::move(result_); }

 private:
  struct Frame {
    bool isObject;
    Value::Array items;
    Value::Object members;
    std::string key;
  };

  std::string finishPart(sv last) {
    part_.append(last.data(), last.size());
    // The exchange also empties part_, without which the next token would start with this one's
    // text.
    return std::exchange(part_, {});
  }

  bool add(Value v) {
    // No open container means that v is the document's root.
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (auto& top = stack_.back(); top.isObject) {
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string part_;
  Value result_;
};

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or length 0 for
// an invalid sequence.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
  // The caller must ensure that i is less than s.size().
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // Bytes 80 to BF are continuations, and C0 and C1 could only start overlong forms, so none of
  // them may lead a sequence.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return {0, 0};
  // The shift leaves just the payload bits of the lead byte: 1F, 0F or 07 for two, three or four
  // bytes. E2 82 AC starts with 2, becomes 82 after the second byte and 20AC after the third, the
  // euro sign.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, values above 10FFFF and the surrogate range, which UTF-8 does not
  // allow.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, len};
}

// Simple case folding as far as it can make a document key match an ASCII field name: ASCII
// letters, plus the two non-ASCII letters whose simple folds are ASCII (long s and Kelvin sign).
std::optional<char> foldToAscii(char32_t cp) {
  if (cp < 0x80) {
    auto c = static_cast<char>(cp);
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return std::nullopt;
}

const char* typeName(Value::Kind k) {
  switch (k) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::number:
      return "number";
    case Value::Kind::string:
      return "string";
    case Value::Kind::array:
      return "array";
    case Value::Kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const Value& v, const char* want) {
  return Error(std::string("json: cannot decode ") + typeName(v.kind()) + " into " + want);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Lets stray bytes through to TreeBuilder, which replaces them; otherwise one of them would fail
  // the whole document.
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> p(opt);
  boost::system::error_code ec;
  // The false says that no more input follows, so a document cut short is an error rather than a
  // pause. The parser stops after the first complete value, hence the check below for anything
  // left over.
  auto n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Error("json: " + ec.message());
  return p.handler().take();
}

bool isUtf8(std::string_view text) {
  // Each round decodes one non-ASCII character, then the loop step jumps over the ASCII run behind
  // it. decodeUtf8 never reports a length past the end, so substr stays in range.
  for (std::size_t i = asciiPrefix(text); i < text.size(); i += asciiPrefix(text.substr(i))) {
    auto [cp, len] = decodeUtf8(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The two positions advance separately because a key character may take several bytes while a
// field character takes one. A key that spells its first letter as long s uses two bytes there and
// still matches "status".
bool keyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0, f = 0;
  while (i < key.size()) {
    auto [cp, len] = decodeUtf8(key, i);
    if (len == 0 || f >= field.size()) return false;
    auto folded = foldToAscii(cp);
    auto want = field[f];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (!folded || *folded != want) return false;
    i += len;
    ++f;
  }
  return f == field.size();
}

Result<Fields> Fields::of(const Value& v) {
  if (v.kind() != Value::Kind::object) return typeError(v, "object");
  // Fields keeps a pointer to the members, not a copy, so they must outlive it.
  return Fields(&v.members());
}

const Value* Fields::find(std::string_view name) const {
  const Value* found = nullptr;
  if (!members_) return nullptr;
  // The scan goes on after a match because the last one wins: looking up "id" in {"id":1,"ID":2}
  // finds 2.
  for (const auto& [k, v] : *members_) {
    if (keyMatches(k, name)) found = &v;
  }
  // Null clears an earlier value as far as the record is concerned: it counts as absent.
  return (found && !found->isNull()) ? found : nullptr;
}

Error toString(const Value& v, std::string& out) {
  if (v.kind() != Value::Kind::string) return typeError(v, "string");
  out = v.text();
  return {};
}

Error toInt64(const Value& v, std::int64_t& out) {
  if (v.kind() != Value::Kind::number) return typeError(v, "int64");
  const auto& t = v.text();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed, so 1.0 and 1e3 are refused although their values are whole,
  // as is 9223372036854775808, which is one too large. out is written only on success.
  if (ec != std::errc() || end != t.data() + t.size())
    return Error("json: cannot decode number " + t + " into int64");
  out = n;
  return {};
}

Error toDouble(const Value& v, double& out) {
  if (v.kind() != Value::Kind::number) return typeError(v, "float64");
  if (!numbers::read(v.text(), out)) {
    return Error("json: cannot decode number " + v.text() + " into float64");
  }
  return {};
}

// An absent or null member is no error and leaves out as it was, so a caller can set a default
// first. The integer, double and bool readers do the same.
Error Fields::readString(std::string_view name, std::string& out) const {
  const Value* v = find(name);
  return v ? toString(*v, out) : Error();
}

Error Fields::readOptionalString(std::string_view name, std::optional<std::string>& out) const {
  const Value* v = find(name);
  if (!v) {
    // Unlike the other readers, this one clears out when the member is absent, so an old value
    // cannot pass for one from the document.
    out.reset();
    return {};
  }
  std::string s;
  if (auto e = toString(*v, s)) return e;
  out = std::move(s);
  return {};
}

Error Fields::readInt64(std::string_view name, std::int64_t& out) const {
  const Value* v = find(name);
  return v ? toInt64(*v, out) : Error();
}

Error Fields::readDouble(std::string_view name, double& out) const {
  const Value* v = find(name);
  return v ? toDouble(*v, out) : Error();
}

Error Fields::readBool(std::string_view name, bool& out) const {
  const Value* v = find(name);
  if (!v) return {};
  if (v->kind() != Value::Kind::boolean) return typeError(*v, "bool");
  out = v->asBool();
  return {};
}

// Called before each value and key. first_ holds one flag per open container, true until something
// is written in it. For {"a":1,"b":2} the key a clears the flag, the value 1 only uses up
// afterKey_, and the key b finds the flag cleared and writes the comma.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  // Must come before the push, since the comma belongs to the enclosing container.
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  // Needs a matching begin call, because popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // string writes the comma and escapes the key. afterKey_ is set only afterwards, as the separate
  // call inside string would use it up.
  string(k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

namespace {

// ASCII bytes that a JSON string carries as they are: printable, neither quote nor backslash,
// and none of the HTML-sensitive characters the writer escapes.
constexpr std::array<bool, 128> makePlain() {
  std::array<bool, 128> t{};
  for (std::size_t c = 0x20; c <= 0x7F; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr auto kPlain = makePlain();

std::size_t plainPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The range test comes first because the table has just 128 entries.
    if (b >= 0x80 || !kPlain[b]) break;
    ++i;
  }
  return i;
}

}  // namespace

Writer& Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  separate();
  out_ += '"';
  // Copies a run of plain characters in one go, then handles the single character that stopped it.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t plain = plainPrefix(s.substr(i));
    out_.append(s.substr(i, plain));
    i += plain;
    if (i == s.size()) break;
    auto [cp, len] = decodeUtf8(s, i);
    if (len == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      // U+2028 and U+2029 are legal in JSON strings, but older JavaScript treats them as line ends
      // inside a literal.
      case 0x2028:
      case 0x2029:
        out_ += "\\u";
        out_ += hex[(cp >> 12) & 0xF];
        out_ += hex[(cp >> 8) & 0xF];
        out_ += hex[(cp >> 4) & 0xF];
        out_ += hex[cp & 0xF];
        break;
      default:
        if (cp < 0x20) {
          out_ += "\\u00";
          out_ += hex[cp >> 4];
          out_ += hex[cp & 0xF];
        } else {
          // What gets here is valid non-ASCII text, which is copied as UTF-8.
          out_.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out_ += '"';
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  auto s = formatDouble(d);
  if (!s.ok()) {
    // Keeps the first error and writes null in the number's place, so the text stays well formed.
    // The failure shows only through error(), which callers must check before using the text.
    if (!err_) err_ = s.err;
    out_ += "null";
  } else {
    out_ += s.value;
  }
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return null();
    case Value::Kind::boolean:
      return boolean(v.asBool());
    case Value::Kind::number:
      separate();
      out_ += v.text();
      return *this;
    case Value::Kind::string:
      return string(v.text());
    case Value::Kind::array:
      beginArray();
      for (const auto& item : v.items()) value(item);
      return endArray();
    case Value::Kind::object: {
      // Sorting gives the same text whatever order the members arrived in. Of identical keys the
      // last one wins, while keys that differ in letter case are all kept. The map holds pointers,
      // so no member is copied.
      std::map<std::string, const Value*> sorted;
      for (const auto& [k, m] : v.members()) sorted[k] = &m;
      beginObject();
      for (const auto& [k, m] : sorted) key(k).value(*m);
      return endObject();
    }
  }
  return *this;
}

Result<std::string> write(const Value& v) {
  Writer w;
  w.value(v);
  if (w.error()) return w.error();
  return w.take();
}

Result<std::string> write(const Map& m) {
  Writer w;
  w.beginObject();
  // The top level follows the iteration order of m, while objects nested in it go through value
  // and come out sorted by key.
  for (const auto& [k, v] : m) w.key(k).value(v);
  w.endObject();
  if (w.error()) return w.error();
  return w.take();
}

}  // namespace quorvia::json
