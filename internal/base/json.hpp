#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

// JSON as the connector reads and writes it.
//
// Reading is lenient in the way records are matched: keys match field names without regard to
// letter case, unknown keys are ignored, the last of a repeated key wins and null counts as
// absent. It is strict about values: a value of the wrong JSON type is an error and integers
// must fit signed 64 bits. Writing is deterministic: compact, map keys in byte order, <, > and &
// escaped, integers plain and other numbers in their shortest round-trip form.
namespace quorvia::json {

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  // Members in document order; repeated keys are all kept.
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value boolean(bool b);
  static Value integer(std::int64_t n);
  // Fails for NaN and infinities, which JSON cannot hold.
  static Result<Value> number(double d);
  // A number exactly as written in a document.
  static Value numberText(std::string text);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool asBool() const { return bool_; }
  // The number's text, or the string's content.
  const std::string& text() const { return text_; }
  const Array& items() const { return *array_; }
  const Object& members() const { return *object_; }

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  std::shared_ptr<const Array> array_;
  std::shared_ptr<const Object> object_;
};

// Arrays and objects nested deeper than this are refused. No record of the protocol comes near
// it, and it keeps a hostile document from exhausting the stack in the recursive parts (the
// writer and a value's destructor).
inline constexpr std::size_t kMaxDepth = 64;

// Parses exactly one JSON value with nothing but white space around it. Bytes in strings that
// are not UTF-8 are read as U+FFFD each.
Result<Value> parse(std::string_view text);

// True when the text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// True when a document key names a field the way the decoder matches them: equal under
// simple case folding (so "Installation" and "INSTALLATION" name "installation").
bool keyMatches(std::string_view key, std::string_view field);

// Typed, lenient access to the members of one object.
class Fields {
 public:
  // Fails unless the value is an object.
  static Result<Fields> of(const Value& v);
  Fields() = default;  // no members

  // The last member whose key matches `name`, or nullptr when there is none or it is null.
  const Value* find(std::string_view name) const;

  // Each reader leaves `out` unchanged when the member is absent or null, and fails when the
  // member has another JSON type or (integers) does not fit.
  Error readString(std::string_view name, std::string& out) const;
  Error readOptionalString(std::string_view name, std::optional<std::string>& out) const;
  Error readInt64(std::string_view name, std::int64_t& out) const;
  Error readDouble(std::string_view name, double& out) const;
  Error readBool(std::string_view name, bool& out) const;

 private:
  explicit Fields(const Value::Object* m) : members_(m) {}
  const Value::Object* members_ = nullptr;
};

// Conversions of one value, with the same rules as the Fields readers.
Error toString(const Value& v, std::string& out);
Error toInt64(const Value& v, std::int64_t& out);
Error toDouble(const Value& v, double& out);

// Shortest decimal text that reads back to the same double: plain notation from 1e-6 up to
// 1e21, exponent notation outside. Fails for NaN and infinities.
Result<std::string> formatDouble(double d);

// Builds compact JSON text. Commas and colons are placed by the writer; the caller opens and
// closes objects and arrays and names each member with key().
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t n);
  Writer& number(double d);  // records an error for NaN and infinities
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);  // objects are written with their keys sorted by byte value

  // The first error met while writing, if any.
  const Error& error() const { return err_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  Error err_;
};

// Writes a value (object keys sorted by byte value, last of a repeated key kept).
Result<std::string> write(const Value& v);

// A JSON object built from sorted keys, the form of request bodies.
using Map = std::map<std::string, Value>;
Result<std::string> write(const Map& m);

}  // namespace quorvia::json
