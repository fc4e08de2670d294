/*
 * Accepts connections on a loopback port, reads one HTTP request from each, picks the scripted
 * answer for its path, records the request and sends the answer. The accept loop and the
 * connection coroutines run on the double's own thread, while tests script answers and read
 * records from theirs. mu_ guards the scripts, the records and the handshake count, and arrived_
 * wakes waiters after a request or a failed handshake. port_ and tls_ are set before the thread
 * starts and stay unchanged, so they are read without the lock.
 */
#include "tests/support/management_double.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <optional>

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool hasHeader(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

std::string serialize(const Answer& a) {
  // These two kinds send their bytes untouched: status and headers are ignored, so a test can send
  // malformed or cut-off replies.
  if (a.kind == Answer::Kind::raw || a.kind == Answer::Kind::stall) return a.body;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " ";
  out += std::string(http::obsolete_reason(http::int_to_status(a.status)));
  out += "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  // A script that sets its own framing keeps it, in whatever case it spells the name. Otherwise
  // the length comes from the body: "not found" gives Content-Length: 9.
  if (!hasHeader(a, "Content-Length") && !hasHeader(a, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  if (!hasHeader(a, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

// Reads one request, keeping every byte the parser consumed.
template <class Stream>
asio::awaitable<std::optional<Recorded>> readRequest(Stream& stream) {
  http::request_parser<http::string_body> parser;
  // Without eager the parser would stop after the header and leave the body to a further call;
  // with it, one put runs on into the body.
  parser.eager(true);
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  std::string pending;
  std::string raw;
  while (!parser.is_done()) {
    // One put may use only part of the bytes. The rest stays in pending for the next round, and
    // need_more leaves this loop to read from the socket.
    while (!pending.empty() && !parser.is_done()) {
      error_code ec;
      auto used = parser.put(asio::buffer(pending), ec);
      // Only consumed bytes are copied, so anything a client sends after the end of its request
      // stays out of raw.
      raw.append(pending, 0, used);
      pending.erase(0, used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) co_return std::nullopt;
    }
    if (parser.is_done()) break;
    char chunk[4096];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    // A client that closes before its request is complete leaves no record and gets no answer.
    if (ec) co_return std::nullopt;
    pending.append(chunk, n);
  }
  const auto& msg = parser.get();
  Recorded r;
  r.raw = std::move(raw);
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& field : msg) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = msg.body();
  co_return r;
}

// Discards whatever the client still sends and returns once a read fails, which includes the
// client closing its end. Until then the caller's stream stays open.
template <class Stream>
asio::awaitable<void> drainUntilClosed(Stream& stream) {
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    if (ec) co_return;
  }
}

// Cuts the query: "/a?x=1" gives "/a". Without a '?', find returns npos and substr keeps the whole
// target.
std::string pathOf(const std::string& target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

struct ManagementDouble::Server {
  template <class Stream>
  static asio::awaitable<void> serve(ManagementDouble& self, Stream& stream,
                                     std::string serverName) {
    auto request = co_await readRequest(stream);
    if (!request) co_return;
    request->serverName = std::move(serverName);
    // The answer is taken before the request is recorded, so a test woken by waitForRequests can
    // script a new answer without changing this one. The record comes before the write, so a
    // client that has its reply will find the request in requests().
    auto answer = self.next(pathOf(request->target));
    self.record(std::move(*request));
    if (answer.kind != Answer::Kind::hang) {
      auto bytes = serialize(answer);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
      if (ec) co_return;
    }
    if (answer.kind == Answer::Kind::hang || answer.kind == Answer::Kind::stall) {
      co_await drainUntilClosed(stream);
    }
  }

  static asio::awaitable<void> plain(ManagementDouble& self, tcp::socket socket) {
    co_await serve(self, socket, {});
    error_code ignored;
    // Sends the end of the stream after the answer's bytes; the socket itself closes when this
    // coroutine ends and destroys it.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> secure(ManagementDouble& self, tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *self.tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    // A failed handshake never becomes a request, so it is counted on its own for
    // waitForFailedHandshakes.
    if (ec) {
      self.handshakeFailed();
      co_return;
    }
    // The result is null when the client sent no SNI, which is recorded as an empty name.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(self, stream, sni ? sni : "");
    error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> accept(ManagementDouble& self, tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      auto ex = acceptor.get_executor();
      // Each connection gets its own coroutine, so one held open by hang or stall does not keep
      // others from being served.
      if (self.tls_) {
        asio::co_spawn(ex, secure(self, std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ex, plain(self, std::move(socket)), asio::detached);
      }
    }
  }
};

Answer Answer::json(std::string body, unsigned status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::empty(unsigned status) {
  Answer a;
  a.status = status;
  return a;
}

Answer Answer::redirect(std::string location, unsigned status) {
  Answer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

Answer Answer::hang() {
  Answer a;
  a.kind = Kind::hang;
  return a;
}

Answer Answer::raw(std::string bytes) {
  Answer a;
  a.kind = Kind::raw;
  a.body = std::move(bytes);
  return a;
}

Answer Answer::stall(std::string bytes) {
  Answer a;
  a.kind = Kind::stall;
  a.body = std::move(bytes);
  return a;
}

ManagementDouble::ManagementDouble() {
  start();
}

ManagementDouble::ManagementDouble(const CertifiedKey& leaf) : tls_(TestCA::serverContext(leaf)) {
  start();
}

void ManagementDouble::start() {
  // Port 0 lets the system pick a free port. The acceptor already listens here, so a client may
  // connect as soon as the constructor returns, even before the thread reaches its first accept.
  tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  // The accept loop must be queued before the thread starts, because run() returns at once on a
  // context without work.
  asio::co_spawn(ioc_, Server::accept(*this, std::move(acceptor)), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

ManagementDouble::~ManagementDouble() {
  // stop() makes run() return even with connections still held open. The join must follow before
  // any member goes away; the suspended coroutines are then destroyed with ioc_, which is declared
  // after the state they refer to and so goes first.
  ioc_.stop();
  thread_.join();
}

std::string ManagementDouble::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ManagementDouble::origin(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

void ManagementDouble::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(a);
}

void ManagementDouble::answerOnce(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  once_[path].push_back(std::move(a));
}

// Queued one-time answers are used up first, then the standing answer is copied and stays in
// place, and a path with neither gets 404. With one answerOnce and one answer set, the first
// request gets the former and later ones the latter.
Answer ManagementDouble::next(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto q = once_.find(path); q != once_.end() && !q->second.empty()) {
    Answer a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  if (auto s = standing_.find(path); s != standing_.end()) return s->second;
  Answer missing = Answer::empty(404);
  missing.body = "not found";
  return missing;
}

void ManagementDouble::record(Recorded r) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  // Notifying after the lock is released lets a woken waiter take it without blocking on this
  // thread.
  arrived_.notify_all();
}

void ManagementDouble::handshakeFailed() {
  {
    std::lock_guard lock(mu_);
    ++failedHandshakes_;
  }
  arrived_.notify_all();
}

std::vector<Recorded> ManagementDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ManagementDouble::waitForFailedHandshakes(std::size_t count,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is checked before waiting, so failures that came earlier count too. The result
  // is false only if the count is still short at the timeout.
  return arrived_.wait_for(lock, timeout, [&] { return failedHandshakes_ >= count; });
}

bool ManagementDouble::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace quorvia::testing
