#include "tavrel/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "internal/base/name_lookup.hpp"
#include "internal/base/trust_store.hpp"
#include "quorvia/build_settings.hpp"

namespace quorvia::tavrel {
namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Generous for any sane answer, small enough that a hostile server cannot make us buffer much.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

Error unreachable() {
  return Error(kUnreachableText);
}
Error badAnswer() {
  return Error(kBadAnswerText);
}

// Where a request goes, taken apart from base + path.
struct Destination {
  bool supported = false;  // http or https with a usable port
  bool tls = false;
  std::string host;        // name or address to connect to and to verify
  std::string port;        // decimal, the scheme's default when the URL has none
  std::string hostHeader;  // host and port exactly as written in the URL
  std::string target;      // path and query
};

// Only a URL that does not parse is a build failure; an unsupported scheme surfaces when sending,
// like every other transport failure.
Result<Destination> destinationOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return Error("Ungültige Verwaltungsadresse \"" + url + "\": " + parsed.error().message());
  const auto& u = *parsed;
  Destination d;
  d.tls = u.scheme_id() == boost::urls::scheme::https;
  d.host = u.host_address();
  d.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (d.tls ? "443" : "80");
  d.hostHeader = u.encoded_host_and_port();
  d.target = u.encoded_target();
  if (d.target.empty()) d.target = "/";
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(d.port.data(), d.port.data() + d.port.size(), port);
  d.supported = (d.tls || u.scheme_id() == boost::urls::scheme::http) && ec == std::errc{} &&
                end == d.port.data() + d.port.size() && port >= 1 && port <= 65535;
  return d;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the request and reads the answer. Failures before the status line are "unreachable";
// a refused status is Denied; a body that cannot be read whole is a bad answer.
template <class Stream>
asio::awaitable<Result<std::string>> exchange(Stream& stream, const Context& ctx,
                                              http::request<http::string_body>& req) {
  CancelOn cancel(ctx);
  if (ctx.done()) co_return unreachable();
  auto [writeErr, written] = co_await http::async_write(stream, req, cancel.bind(kAwait));
  if (writeErr || ctx.done()) co_return unreachable();

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);  // checked below, only once the status says a body is wanted
  auto [headErr, headBytes] =
      co_await http::async_read_header(stream, buffer, parser, cancel.bind(kAwait));
  if (headErr) co_return unreachable();

  const auto& head = parser.get();
  const unsigned status = head.result_int();
  if (isRedirect(status) && head.find(http::field::location) != head.end()) co_return unreachable();
  if (status != 200) co_return Error(Denied{static_cast<int>(status)});

  if (auto length = parser.content_length(); length && *length > kMaxAnswerBytes) {
    co_return badAnswer();
  }
  parser.body_limit(kMaxAnswerBytes);
  if (ctx.done()) co_return badAnswer();
  auto [bodyErr, bodyBytes] =
      co_await http::async_read(stream, buffer, parser, cancel.bind(kAwait));
  if (bodyErr) co_return badAnswer();
  co_return parser.release().body();
}

asio::awaitable<Error> connect(tcp::socket& socket, const Context& ctx, const Destination& d) {
  // A lookup that never ends is left to its thread once ctx ends.
  auto endpoints = co_await lookupHost(ctx, d.host, d.port);
  if (!endpoints.ok()) co_return unreachable();
  CancelOn cancel(ctx);
  if (ctx.done()) co_return unreachable();
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints.value, cancel.bind(kAwait));
  if (ec) co_return unreachable();
  co_return Error{};
}

// `tls` is given for destinations that need it and may be null for the others.
asio::awaitable<Result<std::string>> send(const Context& ctx,
                                          const Result<std::shared_ptr<ssl::context>>* tls,
                                          const Destination& d,
                                          http::request<http::string_body> req) {
  if (!d.supported) co_return unreachable();
  // Without a trust store no server can be verified; the user learns why, not just that.
  if (d.tls && !tls->ok()) co_return tls->err;
  auto ex = co_await asio::this_coro::executor;
  if (!d.tls) {
    tcp::socket socket(ex);
    if (auto err = co_await connect(socket, ctx, d)) co_return err;
    co_return co_await exchange(socket, ctx, req);
  }

  ssl::stream<tcp::socket> stream(ex, *tls->value);
  if (auto err = co_await connect(stream.next_layer(), ctx, d)) co_return err;
  if (!tls::expectServer(stream.native_handle(), d.host)) co_return unreachable();
  CancelOn cancel(ctx);
  if (ctx.done()) co_return unreachable();
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, cancel.bind(kAwait));
  if (ec) co_return unreachable();
  // The connection is not reused, so no close_notify exchange is waited for.
  co_return co_await exchange(stream, ctx, req);
}

http::request<http::string_body> buildRequest(const Destination& d, std::string body) {
  http::request<http::string_body> req{http::verb::post, d.target, 11};
  req.set(http::field::host, d.hostHeader);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool acceptableDevOrigin(const std::string& origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const auto& u = *parsed;
  return lowered(u.scheme()) == "http" && u.encoded_host() == "127.0.0.1" && u.has_port() &&
         !u.port().empty() && u.encoded_path().empty() && !u.has_query() && !u.has_fragment() &&
         !u.has_userinfo();
}

}  // namespace

Manager::Manager(std::string base, Identity id, Clock::duration requestTimeout)
    : base_(std::move(base)), id_(std::move(id)), requestTimeout_(requestTimeout) {}

const Result<std::shared_ptr<ssl::context>>& Manager::trustContext() const {
  if (!tls_) tls_ = tls::clientContext();
  return *tls_;
}

asio::awaitable<Result<tavrel::Status>> Manager::request(const Context& ctx, std::string path,
                                                         json::Map fields) const {
  fields["connector_id"] = json::Value::string(id_.Installation);
  fields["secret"] = json::Value::string(id_.Credential);
  auto body = json::write(fields);
  if (!body.ok()) co_return body.err;
  auto destination = destinationOf(base_ + path);
  if (!destination.ok()) co_return destination.err;

  Context limited = ctx.withTimeout(requestTimeout_);
  const auto* trust = destination.value.tls ? &trustContext() : nullptr;
  auto answer = co_await send(limited, trust, destination.value,
                              buildRequest(destination.value, std::move(body.value)));
  if (!answer.ok()) co_return answer.err;

  auto document = json::parse(answer.value);
  if (!document.ok()) co_return badAnswer();
  auto status = decodeStatus(document.value);
  if (!status.ok()) co_return badAnswer();
  if (status.value.Profile) {
    if (auto err = status.value.Profile->Validate(id_.Installation)) co_return err;
  }
  co_return std::move(status.value);
}

asio::awaitable<Result<tavrel::Status>> Manager::Start(const Context& ctx) const {
  json::Map fields;
  fields["platform"] = json::Value::string("mac");
  co_return co_await request(ctx, "/api/device/start", std::move(fields));
}

asio::awaitable<Result<tavrel::Status>> Manager::Status(const Context& ctx) const {
  co_return co_await request(ctx, "/api/device/profile", {});
}

asio::awaitable<Error> Manager::ReportNetwork(const Context& ctx, const Network& network,
                                              const Profile& profile, bool ethernet) const {
  json::Map fields;
  fields["lan_cidr"] = json::Value::string(network.CIDR);
  fields["expected_version"] = json::Value::integer(profile.Version);
  if (ethernet) fields["ethernet"] = json::Value::boolean(true);
  auto answer = co_await request(ctx, "/api/device/network", std::move(fields));
  co_return answer.err;
}

Result<std::shared_ptr<const Manager>> NewManager(const Identity& id, const std::string& devOrigin,
                                                  Clock::duration requestTimeout) {
  if (devOrigin.empty()) {
    return std::make_shared<const Manager>(settings::kManagementOrigin, id, requestTimeout);
  }
  if (!acceptableDevOrigin(devOrigin)) return Error(kDevOriginText);
  return std::make_shared<const Manager>(devOrigin, id, requestTimeout);
}

}  // namespace quorvia::tavrel
