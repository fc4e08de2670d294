// The body of a control API action: decodeActionBody on any text.
//
// What must hold:
// - it accepts exactly the documents that are null or an object whose values are strings or
//   null;
// - what it accepts, written again as an object of its strings, decodes to the same map, and
//   each of its values is the string of the last member with that key, a null member removing
//   the key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/base/json.hpp"
#include "internal/poolapp/app_http.hpp"

namespace quorvia::poolapp {
namespace {

bool objectOfStrings(const json::Value& v) {
  if (v.isNull()) return true;
  if (v.kind() != json::Value::Kind::object) return false;
  for (const auto& [key, value] : v.members()) {
    if (!value.isNull() && value.kind() != json::Value::Kind::string) return false;
  }
  return true;
}

void checkBody(std::string_view body) {
  auto decoded = decodeActionBody(body);
  auto doc = json::parse(body);
  FUZZ_CHECK(decoded.ok() == (doc.ok() && objectOfStrings(doc.value)));
  if (!decoded.ok()) return;

  if (!doc.value.isNull()) {
    const auto& members = doc.value.members();
    for (const auto& [key, value] : decoded.value) {
      const json::Value* last = nullptr;
      for (const auto& [k, v] : members) {
        if (k == key) last = &v;
      }
      FUZZ_CHECK(last && !last->isNull() && last->text() == value);
    }
    for (const auto& [key, value] : members) {
      if (!decoded.value.contains(key)) {
        const json::Value* last = nullptr;
        for (const auto& [k, v] : members) {
          if (k == key) last = &v;
        }
        FUZZ_CHECK(last->isNull());
      }
    }
  }

  json::Map rewritten;
  for (const auto& [key, value] : decoded.value) rewritten.emplace(key, json::Value::string(value));
  auto text = json::write(rewritten);
  FUZZ_CHECK(text.ok());
  auto again = decodeActionBody(text.value);
  FUZZ_CHECK(again.ok() && again.value == decoded.value);
}

}  // namespace
}  // namespace quorvia::poolapp

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvia::poolapp::checkBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
