// The option parser, parseOptions, on any argument list (the input cut at NUL bytes), and
// quoteText, which puts the user's arguments into its error lines.
//
// What must hold:
// - a command line it accepts, written again in the canonical form "--name=value", is accepted
//   again with the same options;
// - a help request prints the usage listing alone; an error prints one line and the listing,
//   and that line holds nothing a terminal would act on: no control byte, no invalid UTF-8, no
//   invisible or reordering character (it needs no escape beyond quotes and backslashes);
// - quoteText is printable in the same sense, and reading its escapes back gives the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvia-connect/options.hpp"
#include "fuzz/check.hpp"

namespace quorvia::connect {
namespace {

constexpr std::string_view kProgram = "quorvia-connect";

bool sameOptions(const Options& a, const Options& b) {
  return a.native == b.native && a.parentPID == b.parentPID && a.data == b.data &&
         a.devAPI == b.devAPI && a.headless == b.headless && a.pair == b.pair &&
         a.installService == b.installService && a.prepareLANPort == b.prepareLANPort &&
         a.withdrawLANPort == b.withdrawLANPort;
}

std::vector<std::string> canonical(const Options& o) {
  auto flag = [](std::string_view name, bool on) {
    return "--" + std::string(name) + (on ? "=true" : "=false");
  };
  return {flag("native", o.native),
          "--parent-pid=" + std::to_string(o.parentPID),
          "--data=" + o.data,
          "-dev-api",
          o.devAPI,
          flag("headless", o.headless),
          flag("pair", o.pair),
          flag("install-service", o.installService),
          flag("prepare-lan-port", o.prepareLANPort),
          flag("withdraw-lan-port", o.withdrawLANPort)};
}

// The text with quotes and backslashes left out: what quoting must not touch in a line that
// carries nothing dangerous.
std::string withoutQuoting(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"' && c != '\\') out += c;
  }
  return out;
}

bool printable(std::string_view line) {
  return withoutQuoting(quoteText(line)) == withoutQuoting(line);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<unsigned> hexNumber(std::string_view digits) {
  unsigned v = 0;
  for (char c : digits) {
    int d = hexValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads quoteText's output back; nullopt when it is not of that form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"':
      case '\\':
        out += q[i];
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        auto v = hexNumber(q.substr(i + 1, 2));
        if (!v || i + 2 >= q.size()) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u': {
        auto v = hexNumber(q.substr(i + 1, 4));
        if (!v || i + 4 >= q.size()) return std::nullopt;
        appendUtf8(out, *v);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void checkQuote(std::string_view text) {
  const std::string q = quoteText(text);
  for (char c : q) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f);
  }
  FUZZ_CHECK(printable(q));
  auto back = unquote(q);
  FUZZ_CHECK(back && *back == text);
}

void checkParse(const std::vector<std::string>& args) {
  auto parsed = parseOptions(kProgram, args);
  const std::string usage = usageText(kProgram);
  if (const auto* exit = std::get_if<OptionExit>(&parsed)) {
    if (exit->status == 0) {
      FUZZ_CHECK(exit->text == usage);
      return;
    }
    FUZZ_CHECK(exit->status == 2);
    FUZZ_CHECK(exit->text.ends_with("\n" + usage));
    const std::string_view line =
        std::string_view(exit->text).substr(0, exit->text.size() - usage.size() - 1);
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(printable(line));
    return;
  }
  const auto& o = std::get<Options>(parsed);
  auto again = parseOptions(kProgram, canonical(o));
  FUZZ_CHECK(std::holds_alternative<Options>(again));
  FUZZ_CHECK(sameOptions(o, std::get<Options>(again)));
}

}  // namespace
}  // namespace quorvia::connect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size() && args.size() < 16; ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  quorvia::connect::checkParse(args);
  quorvia::connect::checkQuote(input);
  return 0;
}
