// The control server's request target: splitTarget, which decodes the path every route of the
// local control API is decided on, on any target.
//
// What must hold:
// - an origin-form target is refused exactly when a "%" in its path starts no two-digit hex
//   escape; otherwise its query is the raw text after the first "?";
// - the decoded path, escaped again byte for byte, decodes to itself with the same query, and a
//   path without "%" is taken as it is;
// - an absolute-form target that is accepted gives what its own path and query give in origin
//   form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quorvia-connect/control_server.hpp"
#include "fuzz/check.hpp"

namespace quorvia::connect {
namespace {

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool escapesValid(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size()) return false;
    if (!hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string escape(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

void checkOriginForm(std::string_view target, const Result<Target>& split) {
  const auto q = target.find('?');
  const auto rawPath = target.substr(0, q);
  FUZZ_CHECK(split.ok() == escapesValid(rawPath));
  if (!split.ok()) return;
  const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  FUZZ_CHECK(split.value.query == query);
  FUZZ_CHECK(split.value.path.size() <= rawPath.size());
  if (rawPath.find('%') == std::string_view::npos) FUZZ_CHECK(split.value.path == rawPath);

  std::string again = escape(split.value.path);
  if (q != std::string_view::npos) again += "?" + split.value.query;
  auto resplit = splitTarget(again);
  FUZZ_CHECK(resplit.ok());
  FUZZ_CHECK(resplit.value.path == split.value.path && resplit.value.query == split.value.query);
}

}  // namespace
}  // namespace quorvia::connect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvia::connect;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  auto split = splitTarget(target);
  if (target == "*") {
    FUZZ_CHECK(split.ok() && split.value.path == "*" && split.value.query.empty());
  } else if (target.starts_with('/')) {
    checkOriginForm(target, split);
  } else if (split.ok() && split.value.path.starts_with('/')) {
    // The absolute form's path and query, as an origin-form target.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos && scheme == target.find(':')) {
      const auto slash = target.find('/', scheme + 3);
      if (slash != std::string_view::npos) {
        auto origin = target.substr(slash);
        origin = origin.substr(0, origin.find('#'));
        auto direct = splitTarget(origin);
        FUZZ_CHECK(direct.ok());
        FUZZ_CHECK(direct.value.path == split.value.path &&
                   direct.value.query == split.value.query);
      }
    }
  }
  return 0;
}
