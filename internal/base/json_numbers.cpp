#include "internal/base/json_numbers.hpp"

#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l, newlocale
#endif

#include "internal/base/json.hpp"

namespace quorvia::json {
namespace {

// A double's shortest round-trip digits: the value is digits[0].digits[1...] times
// 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

// Boost.JSON writes a double as Ryu's shortest digits ("1.5E300", "-2E-7", "0E0"), the same
// digits the standard library's to_chars finds, and available on every platform (Apple's
// to_chars for double needs macOS 13.3).
Decimal shortestDecimal(double d) {
  const boost::json::value v(std::fabs(d));
  boost::json::serializer sr;
  sr.reset(&v);
  char buf[32];
  const auto written = sr.read(buf, sizeof buf);
  const std::string_view text(written.data(), written.size());
  const auto e = text.find('E');
  Decimal out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::from_chars(text.data() + e + 1, text.data() + text.size(), out.exponent);
  return out;
}

std::string scientific(const Decimal& x) {
  std::string s(1, x.digits[0]);
  if (x.digits.size() > 1) s.append(".").append(x.digits, 1);
  s += x.exponent < 0 ? "e-" : "e+";
  return s + std::to_string(std::abs(x.exponent));
}

// A value with a fraction, so below 2^52 and with more digits than its integer part.
std::string fixedFraction(const Decimal& x) {
  if (x.exponent < 0) {
    return "0." + std::string(static_cast<std::size_t>(-x.exponent - 1), '0') + x.digits;
  }
  const auto point = static_cast<std::size_t>(x.exponent) + 1;
  return x.digits.substr(0, point) + "." + x.digits.substr(point);
}

// All digits of a whole number below 1e21. Beyond 2^53 its shortest digits padded with zeros
// would name another number; the standard library writes the exact value, and so does this.
std::string wholeNumber(double a) {
  if (a < 0x1p63) return std::to_string(static_cast<std::uint64_t>(a));
  // a = m * 2^k with m < 2^53 and k <= 17 (a < 1e21 < 2^70): split at 10^9, both parts
  // shifted stay within 64 bits.
  int e = 0;
  const auto m = static_cast<std::uint64_t>(std::ldexp(std::frexp(a, &e), 53));
  const int k = e - 53;
  constexpr std::uint64_t kBillion = 1000000000;
  std::uint64_t high = (m / kBillion) << k;
  std::uint64_t low = (m % kBillion) << k;
  high += low / kBillion;
  low %= kBillion;
  const std::string lowText = std::to_string(low);
  return std::to_string(high) + std::string(9 - lowText.size(), '0') + lowText;
}

}  // namespace

Result<std::string> formatDouble(double d) {
  if (!std::isfinite(d)) return Error("json: unsupported value: " + std::to_string(d));
  const double a = std::fabs(d);
  std::string s = std::signbit(d) ? "-" : "";
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return s + scientific(shortestDecimal(a));
  if (std::trunc(a) == a) return s + wholeNumber(a);
  return s + fixedFraction(shortestDecimal(a));
}

namespace numbers {
namespace {

// The texts std::from_chars reads: no leading space or plus sign, no hexadecimal, which strtod
// would also take.
bool decimalText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || !(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return false;
  return text.find_first_of("xX") == std::string_view::npos;
}

// A nonzero digit before the exponent: a zero result then means the value was too small.
bool nonzeroMantissa(std::string_view text) {
  return text.find_first_of("123456789") < text.find_first_of("eE");
}

}  // namespace

bool readWithStrtod(const std::string& text, double& out) {
  // The C locale, not the process's: a toolkit may set one whose decimal point is a comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{} || !decimalText(text)) return false;
  char* end = nullptr;
  const double d = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return false;
  if (d == 0 && nonzeroMantissa(text)) return false;
  out = d;
  return true;
}

#if QUORVIA_DOUBLE_FROM_CHARS
bool readWithFromChars(const std::string& text, double& out) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return false;
  out = d;
  return true;
}
#endif

}  // namespace numbers
}  // namespace quorvia::json
