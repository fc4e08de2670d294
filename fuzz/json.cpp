// The JSON reader, json::parse, on any text; every record the connector reads passes it.
//
// What must hold for a document it accepts:
// - the writer writes it, and what it writes is read back to the same value, where an object
//   counts as the last value of each key (the writer keeps only that one, in byte order);
// - writing is then a fixed point: the text read back is written to the same bytes;
// - the written text is compact and safe to embed: valid UTF-8, no control bytes, no white space
//   between tokens, none of < > & outside escapes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/base/json.hpp"

namespace quorvia::json {
namespace {

// Equal as the writer sees them: objects compared by the last value of each key.
bool sameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
      return a.asBool() == b.asBool();
    case Value::Kind::number:
    case Value::Kind::string:
      return a.text() == b.text();
    case Value::Kind::array: {
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!sameValue(a.items()[i], b.items()[i])) return false;
      }
      return true;
    }
    case Value::Kind::object: {
      std::map<std::string_view, const Value*> left, right;
      for (const auto& [k, v] : a.members()) left[k] = &v;
      for (const auto& [k, v] : b.members()) right[k] = &v;
      if (left.size() != right.size()) return false;
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first || !sameValue(*l->second, *r->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// No byte the writer must escape appears raw, and no white space stands between tokens.
void checkCompact(std::string_view text) {
  FUZZ_CHECK(isUtf8(text));
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      FUZZ_CHECK(c != ' ');
      if (c == '"') inString = true;
    }
  }
}

}  // namespace
}  // namespace quorvia::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvia::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = parse(input);
  if (!doc.ok()) return 0;
  auto written = write(doc.value);
  FUZZ_CHECK(written.ok());
  checkCompact(written.value);
  auto again = parse(written.value);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(sameValue(doc.value, again.value));
  auto rewritten = write(again.value);
  FUZZ_CHECK(rewritten.ok() && rewritten.value == written.value);
  return 0;
}
