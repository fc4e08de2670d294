#include "tests/support/relay_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <deque>

namespace quorvia::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string field(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

Incoming describe(int connection, std::string text, bool binary) {
  Incoming in{connection, std::move(text), binary, {}, {}, {}};
  if (binary) return in;
  boost::system::error_code ec;
  auto v = boost::json::parse(in.text, ec);
  if (ec || !v.is_object()) return in;
  const auto& o = v.get_object();
  in.type = field(o, "type");
  in.nonce = field(o, "nonce");
  in.id = field(o, "id");
  return in;
}

}  // namespace

std::string roleFrame(const std::string& nonce, const std::string& role, std::int64_t generation,
                      std::int64_t ttlMs, std::int64_t heartbeatMs) {
  return R"({"type":"role","nonce":")" + nonce + R"(","role":")" + role + R"(","generation":)" +
         std::to_string(generation) + R"(,"ttl_ms":)" + std::to_string(ttlMs) +
         R"(,"heartbeat_ms":)" + std::to_string(heartbeatMs) + "}";
}

std::string activeFrame(const std::string& nonce, std::int64_t generation, std::int64_t ttlMs) {
  return roleFrame(nonce, "active", generation, ttlMs);
}

std::string standbyFrame(const std::string& nonce) {
  return roleFrame(nonce, "standby", 0, 0);
}

struct RelayDouble::Connection : std::enable_shared_from_this<Connection> {
  Connection(RelayDouble& r, int n, tcp::socket s, asio::ssl::context& tls)
      : relay(r), number(n), ws(std::move(s), tls) {}

  RelayDouble& relay;
  int number;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;

  void enqueue(Outgoing m) {
    if (m.delay.count() > 0) {
      auto self = shared_from_this();
      asio::co_spawn(
          ws.get_executor(),
          [self, m]() mutable -> asio::awaitable<void> {
            asio::steady_timer t(self->ws.get_executor(), m.delay);
            co_await t.async_wait(tuple);
            m.delay = {};
            self->enqueue(std::move(m));
          },
          asio::detached);
      return;
    }
    queue.push_back(std::move(m));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writeLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    while (!self->queue.empty() && !self->ended) {
      Outgoing m = std::move(self->queue.front());
      self->queue.pop_front();
      self->ws.binary(m.binary);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(m.text), tuple);
      if (ec) break;
    }
    self->queue.clear();
    self->writing = false;
  }

  void reply(std::vector<Outgoing> out) {
    for (auto& m : out) enqueue(std::move(m));
  }
};

struct RelayDouble::Server {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::weak_ptr<Connection> latest;

  asio::awaitable<void> acceptLoop(RelayDouble& relay) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(relay, std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(RelayDouble& relay, tcp::socket sock) {
    int number = 0;
    {
      std::lock_guard lock(relay.mu_);
      number = ++relay.connections_;
    }
    auto conn = std::make_shared<Connection>(relay, number, std::move(sock), *tls);
    auto& tlsLayer = conn->ws.next_layer();
    auto [hec] = co_await tlsLayer.async_handshake(asio::ssl::stream_base::server, tuple);
    if (hec) co_return finish(relay, *conn, 0);

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(tlsLayer, buffer, req, tuple);
    if (rec) co_return finish(relay, *conn, 0);

    Upgrade mode;
    {
      std::lock_guard lock(relay.mu_);
      UpgradeRequest up{std::string(req.target()), {}};
      for (const auto& h : req) {
        std::string name(h.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        up.headers[name] = std::string(h.value());
      }
      relay.upgrades_.push_back(std::move(up));
      mode = relay.upgrade_;
    }
    relay.changed_.notify_all();

    if (mode != Upgrade::accept || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res;
      res.version(11);
      if (mode == Upgrade::redirect) {
        res.result(http::status::found);
        res.set(http::field::location,
                "wss://127.0.0.1:" + std::to_string(relay.port_) + "/v1/connector");
      } else {
        res.result(http::status::forbidden);
        res.body() = "Denied";
      }
      res.prepare_payload();
      co_await http::async_write(tlsLayer, res, tuple);
      co_await tlsLayer.async_shutdown(tuple);
      co_return finish(relay, *conn, 0);
    }

    conn->ws.read_message_max(1 << 20);
    auto [aec] = co_await conn->ws.async_accept(req, tuple);
    if (aec) co_return finish(relay, *conn, 0);
    latest = conn;

    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await conn->ws.async_read(msg, tuple);
      if (ec) {
        int code = ec == websocket::error::closed ? static_cast<int>(conn->ws.reason().code) : 0;
        co_return finish(relay, *conn, code);
      }
      auto in = describe(number, beast::buffers_to_string(msg.data()), !conn->ws.got_text());
      std::vector<Outgoing> out;
      HeartbeatScript hb;
      FrameScript fs;
      int index = 0;
      {
        std::lock_guard lock(relay.mu_);
        if (in.type == "heartbeat") index = relay.heartbeats_++;
        hb = relay.heartbeatScript_;
        fs = relay.frameScript_;
      }
      if (in.type == "heartbeat") {
        out = hb ? hb(in.nonce, index) : std::vector<Outgoing>{{activeFrame(in.nonce)}};
      } else if (fs) {
        out = fs(in);
      }
      relay.record(std::move(in));
      conn->reply(std::move(out));
    }
  }

  void finish(RelayDouble& relay, Connection& conn, int closeCode) {
    conn.ended = true;
    {
      std::lock_guard lock(relay.mu_);
      relay.closeCodes_.push_back(closeCode);
    }
    relay.changed_.notify_all();
  }
};

RelayDouble::RelayDouble(const TestCA& ca, std::vector<std::string> dnsNames)
    : server_(std::make_unique<Server>()) {
  server_->tls = TestCA::serverContext(ca.issue(dnsNames));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(ep.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(ep);
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  asio::co_spawn(server_->io, server_->acceptLoop(*this), asio::detached);
  thread_ = std::thread([this] { server_->io.run(); });
}

RelayDouble::~RelayDouble() {
  server_->io.stop();
  thread_.join();
}

void RelayDouble::setUpgrade(Upgrade u) {
  std::lock_guard lock(mu_);
  upgrade_ = u;
}

void RelayDouble::answerHeartbeats(HeartbeatScript script) {
  std::lock_guard lock(mu_);
  heartbeatScript_ = std::move(script);
}

void RelayDouble::onFrame(FrameScript script) {
  std::lock_guard lock(mu_);
  frameScript_ = std::move(script);
}

bool RelayDouble::send(Outgoing m) {
  {
    std::lock_guard lock(mu_);
    if (connections_ == 0) return false;
  }
  asio::post(server_->io, [this, m = std::move(m)]() mutable {
    if (auto c = server_->latest.lock(); c && !c->ended) c->enqueue(std::move(m));
  });
  return true;
}

void RelayDouble::record(Incoming in) {
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(in));
  }
  changed_.notify_all();
}

std::vector<UpgradeRequest> RelayDouble::upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::vector<Incoming> RelayDouble::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Incoming> RelayDouble::received(const std::string& type) const {
  std::lock_guard lock(mu_);
  std::vector<Incoming> out;
  for (const auto& in : received_) {
    if (in.type == type) out.push_back(in);
  }
  return out;
}

int RelayDouble::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

int RelayDouble::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<int> RelayDouble::closeCodes() const {
  std::lock_guard lock(mu_);
  return closeCodes_;
}

bool RelayDouble::waitFor(std::function<bool(const RelayDouble&)> pred,
                          std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // pred reads through the locking accessors, so it runs unlocked; the short waits cover a
  // change that lands between a check and the wait.
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(ex);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(tuple);
  }
  co_return true;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple);
}

}  // namespace quorvia::testing
