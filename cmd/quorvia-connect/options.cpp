/*
 * Parses the command line against one table that ties each option name to a member of Options; the
 * usage listing is built from the same table. parseOptions splits an argument into name and value,
 * finds its row and stores the converted value through the row's member pointer. The member's type
 * decides whether a value is required and how it is read. The first error ends parsing with status
 * 2 and a message followed by the listing, and rejected text enters that message through
 * quoteText.
 */
#include "cmd/quorvia-connect/options.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>

namespace quorvia::connect {
namespace {

using BoolField = bool Options::*;
using IntField = std::int64_t Options::*;
using TextField = std::string Options::*;

// One row of the table. Which alternative `field` holds is the option's type, so a new option of
// an existing type needs only a member in Options and a row here.
struct Definition {
  std::string_view name;
  std::string_view usage;
  std::variant<BoolField, IntField, TextField> field;
};

// In name order, which is also the order of the usage listing.
const std::array<Definition, 9> kDefinitions{{
    {"data", "private tavrel identity directory", &Options::data},
    {"dev-api", "explicit loopback development manager", &Options::devAPI},
    {"headless", "Linux device service without local browser UI", &Options::headless},
    {"install-service", "install the independent Linux pool service", &Options::installService},
    {"native", "private native bootstrap", &Options::native},
    {"pair", "print a one-use customer pairing link, then exit", &Options::pair},
    {"parent-pid", "stop when parent exits", &Options::parentPID},
    {"prepare-lan-port", "fixed root-only LAN port setup", &Options::prepareLANPort},
    {"withdraw-lan-port", "withdraw only the owned LAN port", &Options::withdrawLANPort},
}};

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid; an unknown name gives null.
const Definition* lookup(std::string_view name) {
  for (const auto& d : kDefinitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool isBoolean(const Definition& d) {
  return std::holds_alternative<BoolField>(d.field);
}

// A Boolean gives an empty word, which makes usageText leave the type out.
std::string_view typeWord(const Definition& d) {
  if (std::holds_alternative<IntField>(d.field)) return "int";
  if (std::holds_alternative<TextField>(d.field)) return "string";
  return {};
}

// Only these spellings count: "yes", "tRUE" and the empty value of "-pair=" all give nothing.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal with an optional sign. Returns the failure text, or nothing on success.
std::optional<std::string_view> parseInt(std::string_view v, std::int64_t& out) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return kParseError;
  // Checked before from_chars, which accepts a minus sign itself: without this loop "+-5" would
  // lose its plus and be read as -5.
  for (char c : digits) {
    if (!isDigit(c)) return kParseError;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view text = v.front() == '+' ? digits : v;
  // Parsed into a local, so `out` keeps its old value on failure. 9223372036854775808, one above
  // the largest 64-bit value, gives the range error.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return kRangeError;
  if (ec != std::errc() || end != text.data() + text.size()) return kParseError;
  out = value;
  return std::nullopt;
}

OptionExit failure(std::string_view program, std::string line) {
  return OptionExit{2, std::move(line) + "\n" + usageText(program)};
}

// Applies a value to a non-Boolean option; returns the failure text, or nothing.
std::optional<std::string_view> setValue(Options& o, const Definition& d, std::string_view v) {
  if (auto f = std::get_if<TextField>(&d.field)) {
    o.*(*f) = std::string(v);
    return std::nullopt;
  }
  // A Boolean row must not get here, because std::get would throw; parseOptions handles those
  // first.
  return parseInt(v, o.*std::get<IntField>(d.field));
}

void appendEscaped(std::string& out, const char* format, unsigned value) {
  // The longest output is a backslash, "u" and four hex digits, six characters plus the
  // terminating NUL.
  std::array<char, 8> buf{};
  int n = std::snprintf(buf.data(), buf.size(), format, value);
  if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0.
std::size_t decodeUTF8(std::string_view s, char32_t& cp) {
  // Reads the first byte unchecked, so `s` must not be empty.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t len = 0;
  char32_t min = 0;
  // 0xc0 and 0xc1 could only start overlong forms, and lead bytes above 0xf4 would exceed
  // 0x10ffff.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1fu, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0fu, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (byte(i) & 0x3fu);
  }
  // `min` refuses overlong forms: e0 80 80 has the right shape but decodes to 0, below 0x800.
  // Surrogates are not characters in UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters that are valid but invisible or reorder text on a terminal.
bool unprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    // Bytes this turn consumes; only a valid multi-byte sequence raises it above one.
    std::size_t used = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendEscaped(out, "\\x%02x", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          char32_t cp = 0;
          used = decodeUTF8(text, cp);
          if (used == 0) {
            // Skips just the bad byte, so decoding resumes at the next one. Left at 0, the loop
            // would never advance.
            used = 1;
            appendEscaped(out, "\\x%02x", c);
          } else if (unprintable(cp)) {
            appendEscaped(out, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            out.append(text.substr(0, used));
          }
        }
    }
    text.remove_prefix(used);
  }
  out += '"';
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& d : kDefinitions) {
    out += "  -";
    out += d.name;
    if (auto type = typeWord(d); !type.empty()) {
      out += ' ';
      out += type;
    }
    out += "\n    \t";
    out += d.usage;
    out += '\n';
  }
  return out;
}

ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option, a lone "-" included, ends parsing; nothing after
    // it is looked at.
    if (arg.size() < 2 || arg.front() != '-') break;
    std::size_t minuses = arg[1] == '-' ? 2 : 1;
    if (minuses == 2 && arg.size() == 2) break;  // "--" ends the options

    std::string_view name = arg.substr(minuses);
    // Refuses forms such as "---pair" and "-=x".
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return failure(program, "bad flag syntax: " + quoteText(arg));
    }
    // Stays unset without "=", so "-data=" passes an empty value while "-data" takes the next
    // argument.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Definition* d = lookup(name);
    if (d == nullptr) {
      // Help is no table row, so it is recognised only after the lookup fails.
      if (name == "h" || name == "help") return OptionExit{0, usageText(program)};
      return failure(program,
                     "flag provided but not defined: " + quoteText("-" + std::string(name)));
    }

    if (isBoolean(*d)) {
      // A Boolean takes a value only after "=". In "-pair false" the option becomes true, and
      // "false" then ends parsing.
      std::optional<bool> b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        return failure(program, "invalid boolean value " + quoteText(*value) + " for -" +
                                    std::string(name) + ": " + std::string(kParseError));
      }
      o.*std::get<BoolField>(d->field) = *b;
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) {
        return failure(program, "flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like: "-data -pair" sets data to "-pair".
      // Advancing `i` keeps it from being parsed again.
      value = args[++i];
    }
    if (auto err = setValue(o, *d, *value)) {
      return failure(program, "invalid value " + quoteText(*value) + " for flag -" +
                                  std::string(name) + ": " + std::string(*err));
    }
  }
  // A repeated option has simply overwritten its member, so the last value counts.
  return o;
}

}  // namespace quorvia::connect
