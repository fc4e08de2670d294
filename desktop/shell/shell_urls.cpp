/*
 * Judges addresses by parsing them as absolute URIs and comparing their parts with fixed values
 * and with the page's origin. Text that does not parse is refused before any part is looked at.
 * Comparisons use the encoded, case-sensitive spelling, so a host that would only match after
 * percent-decoding is refused. The loopback and port checks are shared by the launch line,
 * navigation and instance links.
 */
#include "desktop/shell/shell_urls.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace quorvia::desktop {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr std::string_view kMessageName = "openURL";

bool lowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<boost::urls::url_view> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The view borrows the characters of `text`, which must outlive it.
  return *parsed;
}

// "/#" + 64 digits: the form of both loopback launch links, the page's and the instance's.
bool tokenLink(const boost::urls::url_view& url) {
  return url.encoded_path() == "/" && url.has_fragment() && lowerHex64(url.encoded_fragment());
}

bool activationLink(const boost::urls::url_view& url, std::string_view portalHost) {
  constexpr std::string_view kCodePrefix = "code=";
  if (url.scheme() != "https" || url.encoded_host() != portalHost) return false;
  if (url.has_port() || url.has_userinfo() || url.has_query()) return false;
  if (url.encoded_path() != "/connect" || !url.has_fragment()) return false;
  std::string_view fragment = url.encoded_fragment();
  // The prefix test runs first, so substr(5) stays in range; a matching fragment is 69 characters
  // long.
  return fragment.starts_with(kCodePrefix) && lowerHex64(fragment.substr(kCodePrefix.size()));
}

bool instanceLink(const boost::urls::url_view& url, const boost::urls::url_view& origin) {
  auto port = explicitPort(url);
  // With the page on port 4100, a link to 4101 can pass, while the page's own launch link on 4100
  // is refused.
  return local(url) && port && port != explicitPort(origin) && tokenLink(url);
}

}  // namespace

std::optional<std::uint16_t> explicitPort(const boost::urls::url_view& url) {
  if (!url.has_port()) return std::nullopt;
  std::string_view digits = url.port();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool local(const boost::urls::url_view& url) {
  return url.scheme() == "http" && url.encoded_host() == kLoopbackHost &&
         explicitPort(url).has_value() && !url.has_userinfo() && !url.has_query();
}

std::optional<boost::urls::url> checkLaunchLine(std::string_view line) {
  auto url = parse(line);
  if (!url || !local(*url) || !tokenLink(*url)) return std::nullopt;
  // Copied into an owning URL, since the view refers to the caller's line.
  return boost::urls::url(*url);
}

bool allowNavigation(std::optional<std::string_view> target,
                     const std::optional<boost::urls::url>& origin) {
  if (!target) return false;
  auto url = parse(*target);
  if (!url || !local(*url) || !origin) return false;
  // local() has ensured that the target has a port, so two missing ports cannot compare equal
  // here. The path is free: any page on the origin's port passes.
  return explicitPort(*url) == explicitPort(*origin);
}

bool acceptMessage(const MessageSource& source, const std::optional<boost::urls::url>& origin) {
  if (source.name != kMessageName || !source.mainFrame) return false;
  if (source.protocol != "http" || source.host != kLoopbackHost) return false;
  if (!origin) return false;
  auto port = explicitPort(*origin);
  // Without has_value(), a source and an origin that both lack a port would match.
  return port.has_value() && source.port == port;
}

LinkKind classifyLink(std::string_view text, const boost::urls::url_view& origin,
                      std::string_view portalHost) {
  auto url = parse(text);
  if (!url) return LinkKind::none;
  if (activationLink(*url, portalHost)) return LinkKind::activation;
  if (instanceLink(*url, origin)) return LinkKind::instance;
  return LinkKind::none;
}

}  // namespace quorvia::desktop
