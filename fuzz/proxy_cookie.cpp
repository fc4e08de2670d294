// The instance proxy's cookie reading: findCookie on any Cookie fields (the input cut into
// fields at NUL bytes), for the proxy's own cookie name.
//
// What must hold:
// - a value it finds lies inside one of the fields' values and holds no ";";
// - the first cookie wins: a field "name=token" before the input's fields, or the pair first in
//   the same field, is always what it finds, whatever follows;
// - cutting a field in two at a ";" does not change what it finds;
// - a value in double quotes is found without them.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/app/session.hpp"

namespace quorvia::app {
namespace {

namespace http = httpd::http;

constexpr std::string_view kName = "quorvia_ui_0123456789ab";
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

http::fields cookies(const std::vector<std::string>& values) {
  http::fields f;
  f.insert(http::field::user_agent, "fuzz");
  for (const auto& v : values) f.insert(http::field::cookie, v);
  f.insert(http::field::accept, "*/*");
  return f;
}

bool inside(std::string_view part, const http::fields& f) {
  for (const auto& field : f) {
    const auto whole = field.value();
    if (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size()) {
      return true;
    }
  }
  return false;
}

void check(const std::vector<std::string>& values) {
  const auto fields = cookies(values);
  const auto found = findCookie(fields, kName);
  if (found) {
    FUZZ_CHECK(inside(*found, fields));
    FUZZ_CHECK(found->find(';') == std::string_view::npos);
  }
  const std::string own = std::string(kName) + "=" + std::string(kToken);

  std::vector<std::string> ownFirst{own};
  ownFirst.insert(ownFirst.end(), values.begin(), values.end());
  FUZZ_CHECK(findCookie(cookies(ownFirst), kName) == kToken);

  if (!values.empty()) {
    auto sameField = values;
    sameField.front() = own + "; " + sameField.front();
    FUZZ_CHECK(findCookie(cookies(sameField), kName) == kToken);

    // The first field cut in two at its first ";".
    const auto semi = values.front().find(';');
    if (semi != std::string::npos) {
      std::vector<std::string> cut{values.front().substr(0, semi), values.front().substr(semi + 1)};
      cut.insert(cut.end(), values.begin() + 1, values.end());
      const auto cutFields = cookies(cut);
      const auto fromCut = findCookie(cutFields, kName);
      FUZZ_CHECK(fromCut.has_value() == found.has_value());
      if (found) FUZZ_CHECK(*fromCut == *found);
    }
  }

  std::vector<std::string> quoted{std::string(kName) + "=\"" + std::string(kToken) + "\""};
  quoted.insert(quoted.end(), values.begin(), values.end());
  FUZZ_CHECK(findCookie(cookies(quoted), kName) == kToken);
}

}  // namespace
}  // namespace quorvia::app

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size() && values.size() < 8; ++i) {
    if (i == input.size() || input[i] == '\0') {
      if (i > start) values.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  quorvia::app::check(values);
  return 0;
}
