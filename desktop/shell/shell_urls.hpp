#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

// The desktop shell's decisions about addresses: which launch line it accepts, where its web
// view may navigate, and which links the page may hand to the default browser. Pure functions
// of their arguments, shared by the macOS and the Linux shell.
namespace quorvia::desktop {

// The loopback rule: scheme exactly "http", host exactly "127.0.0.1", an explicit port, no
// user information and no query. Path and fragment are not looked at, and no other spelling of
// the loopback address (localhost, [::1], 127.1) passes.
bool local(const boost::urls::url_view& url);

// The port of a URL that has an explicit one within 0..65535.
std::optional<std::uint16_t> explicitPort(const boost::urls::url_view& url);

// The launch line of the connector, "http://127.0.0.1:PORT/#TOKEN" with a 64-digit lower-case
// hexadecimal token, as the URL to load; nothing when the line is anything else.
std::optional<boost::urls::url> checkLaunchLine(std::string_view line);

// The navigation policy: a navigation target (absent when the request has no URL) is allowed
// only once the page's origin is known, and only on that origin's loopback port.
bool allowNavigation(std::optional<std::string_view> target,
                     const std::optional<boost::urls::url>& origin);

// Where a script message came from, as the web view reports it.
struct MessageSource {
  std::string_view name;
  bool mainFrame = false;
  std::string_view protocol;  // without the colon, e.g. "http"
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// True when a message may be acted on: the "openURL" handler, posted by the main frame of the
// page the shell loaded (same protocol, host and port as `origin`).
bool acceptMessage(const MessageSource& source, const std::optional<boost::urls::url>& origin);

enum class LinkKind { none, activation, instance };

// What a link from the page is: a portal activation link ("https://" + portal host +
// "/connect#code=" + 64 digits, no port), the instance proxy's launch link (loopback, another
// port than the page's, "/#" + 64 digits), or neither. Only the first two leave the shell.
LinkKind classifyLink(std::string_view text, const boost::urls::url_view& origin,
                      std::string_view portalHost);

}  // namespace quorvia::desktop
