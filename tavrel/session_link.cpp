#include "tavrel/session_link.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "internal/base/encoding.hpp"

namespace quorvia::tavrel {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Bytes one read from the relay may bring in once the stream window has grown.
constexpr std::size_t kGrownReadAhead = 4 * CoalescingSocket::kReadAhead;

// The one value of a header, or nullopt when it is absent or repeated: two answers cannot agree
// one window.
template <class Header>
std::optional<std::string_view> answerHeader(const Header& h, std::string_view name) {
  auto [first, last] = h.equal_range(name);
  if (first == last || std::next(first) != last) return std::nullopt;
  return std::string_view(first->value().data(), first->value().size());
}

}  // namespace

SessionLink::SessionLink(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls,
                         std::size_t maxMessage)
    : tls_(CoalescingSocket(ex), std::move(tls)), reader_(maxMessage) {}

std::optional<std::uint32_t> SessionLink::drawMask() {
  if (masksLeft_ == 0 && !masksFailed_) {
    masksFailed_ = RAND_bytes(reinterpret_cast<unsigned char*>(masks_.data()),
                              static_cast<int>(sizeof masks_)) != 1;
    if (!masksFailed_) masksLeft_ = masks_.size();
  }
  if (masksFailed_) {
    batch_.clear();
    return std::nullopt;
  }
  return masks_[--masksLeft_];
}

asio::awaitable<SessionLink::Upgrade> SessionLink::open(const std::string& hostHeader,
                                                        const std::string& path,
                                                        const std::string& credential,
                                                        std::int64_t windowOffer) {
  if (!tls_.ok() || co_await tls_.handshake()) co_return Upgrade::failed;

  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) co_return Upgrade::failed;
  const std::string key =
      base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                              credential + "\r\n" + streamWindowOfferLine(windowOffer) + "\r\n";
  auto [wec] = co_await tls_.write(request, tuple);
  if (wec) co_return Upgrade::failed;

  // The answer's header; whatever follows it is already WebSocket frames.
  http::response_parser<http::empty_body> parser;
  for (;;) {
    auto& in = reader_.input();
    if (in.size() > 0) {
      boost::system::error_code pec;
      in.consume(parser.put(in.data(), pec));
      if (parser.is_header_done()) break;
      if (pec && pec != http::error::need_more) co_return Upgrade::failed;
    }
    if (co_await tls_.read(in)) co_return Upgrade::failed;
  }
  const auto& res = parser.get();
  if (res.result_int() / 100 == 3) co_return Upgrade::redirected;
  const std::string accept = websocket::acceptFor(key);
  const bool upgraded = !accept.empty() && res.result() == http::status::switching_protocols &&
                        beast::iequals(res[http::field::upgrade], "websocket") &&
                        http::token_list(res[http::field::connection]).exists("upgrade") &&
                        res[http::field::sec_websocket_accept] == accept;
  if (!upgraded) co_return Upgrade::failed;
  streamWindow_ = agreedStreamWindow(answerHeader(res, kStreamWindowHeader), windowOffer)
                      .value_or(kStreamWindow);
  // Under a grown window the relay's socket holds far more than one read-ahead. Reading more
  // at once gives each stream several chunks per pass, so that one write to its connection,
  // and the wake-up of the reader there, carries more of them.
  if (streamWindow_ > kStreamWindow) tls_.readAhead(kGrownReadAhead);
  co_return Upgrade::done;
}

asio::awaitable<websocket::Incoming> SessionLink::read() {
  for (;;) {
    auto in = reader_.next();
    if (in.kind != websocket::Incoming::Kind::more) co_return in;
    if (co_await tls_.read(reader_.input())) {
      co_return websocket::Incoming{websocket::Incoming::Kind::error, {}, 0};
    }
  }
}

Error SessionLink::drop() {
  boost::system::error_code ec;
  auto& sock = socket();
  if (!sock.is_open()) return {};
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace quorvia::tavrel
