// The instance proxy's request target: routeOf, which decides on the decoded path whether the
// proxy answers itself or forwards to the instance, on any target.
//
// What must hold:
// - a target is refused unless it is in origin form, and the proxy's own routes are taken for
//   the paths "/", "/_bootstrap.js" and "/_auth" however they are escaped, and only for them;
// - a query does not change the route;
// - writing an unreserved character of the path as a percent escape does not change the route,
//   so no spelling of the proxy's own paths reaches the instance.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/app/session.hpp"

namespace quorvia::app {
namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The path with every unreserved character written as an escape; escapes already there stay.
std::string escapeAll(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      out.append(path.substr(i, 3));
      i += 2;
    } else if (unreserved(c)) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void check(std::string_view target) {
  const auto route = routeOf(target);
  if (!target.starts_with('/')) FUZZ_CHECK(!route);
  if (!route) return;

  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  FUZZ_CHECK(routeOf(path) == route);
  FUZZ_CHECK(routeOf(std::string(path) + "?x=1&y") == route);
  FUZZ_CHECK(routeOf(escapeAll(path)) == route);

  if (path == "/") FUZZ_CHECK(route == Route::bootstrapPage);
  if (path == "/_bootstrap.js") FUZZ_CHECK(route == Route::bootstrapScript);
  if (path == "/_auth") FUZZ_CHECK(route == Route::auth);
  if (path.find('%') == std::string_view::npos && path != "/" && path != "/_bootstrap.js" &&
      path != "/_auth") {
    FUZZ_CHECK(route == Route::forward);
  }
}

}  // namespace
}  // namespace quorvia::app

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvia::app::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
