/*
 * Plays the relay's side of the connector protocol on a thread of its own, while the test's thread
 * scripts it and looks at what arrived. An accepted socket goes through the TLS handshake, the
 * upgrade request and its answer, then a loop that reads a message, works out the replies and
 * queues them on the connection's writer. Calls that act on a connection are posted to the
 * io_context and reach the one upgraded last; settings, logs and stream states are shared under
 * mu_ instead. Functions whose names end in Locked expect mu_ to be held and return the messages
 * to send, so that nothing is written under the lock.
 */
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <deque>
#include <tuple>

#include "internal/base/encoding.hpp"
#include "tests/support/json_fields.hpp"

namespace quorvia::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions hand back the error code as a value instead of throwing it, so the coroutines here
// can test it and end quietly.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A message that is binary, unparsable or not an object keeps its text but has an empty type,
// nonce and id; the read loop flags a text message by that empty type.
Incoming describe(int connection, std::string text, bool binary) {
  Incoming in{connection, std::move(text), binary, {}, {}, {}};
  if (binary) return in;
  boost::system::error_code ec;
  auto v = boost::json::parse(in.text, ec);
  if (ec || !v.is_object()) return in;
  const auto& o = v.get_object();
  in.type = stringField(o, "type");
  in.nonce = stringField(o, "nonce");
  in.id = stringField(o, "id");
  return in;
}

// The offer of an upgrade request; a repeated header is no offer.
std::optional<std::int64_t> offeredWindow(const http::request<http::string_body>& req) {
  if (req.count(kStreamWindowHeader) != 1) return std::nullopt;
  const auto value = req[kStreamWindowHeader];
  return parseStreamWindow(std::string_view(value.data(), value.size()));
}

}  // namespace

// Eight digits give at most 99999999, so the sum cannot overflow. Signs, spaces and leading zeros
// are refused, which leaves one spelling per number. The lower bound is exclusive and the upper
// one inclusive: kStreamWindow itself is refused, kMaxStreamWindow is accepted.
std::optional<std::int64_t> parseStreamWindow(std::string_view text) {
  if (text.empty() || text.size() > 8 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  if (n <= kStreamWindow || n > kMaxStreamWindow) return std::nullopt;
  return n;
}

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

// Coroutines and fault closures hold the connection by shared_ptr, so it outlives the read loop
// while a write, a delay or a ping is pending. Its fields have no lock because they are used on
// the io thread alone; the relay's own fields need mu_.
struct RelayDouble::Connection : std::enable_shared_from_this<Connection> {
  Connection(RelayDouble& r, int n, tcp::socket s, asio::ssl::context& tls)
      : relay(r), number(n), ws(std::move(s), tls) {}

  RelayDouble& relay;
  int number;
  std::int64_t agreed = 0;  // the stream window of this connection; 0: fixed windows
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;
  // A fault silences the writer: nothing more is queued, and the fault's own bytes go once the
  // message being written is out, so that they never land inside it.
  bool silenced = false;
  // Set by inject while a message is being written; writeLoop runs it on its way out.
  std::function<void()> onIdle;
  bool reading = true;
  bool pingQueued = false;
  int pingNumber = 0;
  std::deque<std::string> unanswered;  // payloads of written pings, oldest first

  // A WebSocket stream allows one write at a time, so messages pass through the queue and a single
  // writeLoop empties it.
  void enqueue(Outgoing m) {
    if (silenced) return;
    if (m.delay.count() > 0) {
      // A delayed message waits in its own coroutine and does not hold up others, so later
      // messages can overtake it. It then comes back through enqueue with the delay cleared, where
      // a fault injected meanwhile still drops it.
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
    // Set before the spawn, so that an enqueue made while the writer is suspended does not start a
    // second one.
    writing = true;
    asio::co_spawn(ws.get_executor(), writeLoop(shared_from_this()), asio::detached);
  }

  // The parameter is a copy of the shared_ptr kept in the coroutine frame, which holds the
  // connection for as long as the loop runs.
  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    while (!self->queue.empty() && !self->ended && !self->silenced) {
      // The write refers to the text without copying it, so the message stays in this frame until
      // the write completes.
      Outgoing m = std::move(self->queue.front());
      self->queue.pop_front();
      boost::system::error_code ec;
      if (m.ping) {
        ec = co_await self->writePing(m.text);
      } else if (m.close) {
        std::tie(ec) = co_await self->ws.async_close(websocket::close_code::going_away, tuple);
      } else {
        // The stream keeps this setting for later messages, so it is set again for each one.
        self->ws.binary(m.binary);
        std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(m.text), tuple);
      }
      if (ec) break;
    }
    // After an error, the end of the connection or a fault the remaining messages are dropped.
    // exchange empties onIdle before the call, so a fault runs once.
    self->queue.clear();
    self->writing = false;
    if (auto f = std::exchange(self->onIdle, {})) f();
  }

  void reply(std::vector<Outgoing> out) {
    for (auto& m : out) enqueue(std::move(m));
  }

  asio::awaitable<boost::system::error_code> writePing(const std::string& payload) {
    // Cleared as the write starts, so pingLoop may queue the next ping while this one is still on
    // its way.
    pingQueued = false;
    // Noted before the write: its pong may be read before the write's completion runs.
    unanswered.push_back(payload);
    websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    auto [ec] = co_await ws.async_ping(data, tuple);
    if (!ec) {
      // Taken after the co_await: a lock held across a suspension would block other work on the io
      // thread that needs mu_.
      std::lock_guard lock(relay.mu_);
      ++relay.pings_.sent;
    }
    co_return ec;
  }

  // Pongs must answer the pings in order, each with its ping's payload.
  void onControl(websocket::frame_type kind, std::string_view payload) {
    // The library answers the peer's pings and close frames itself, so they need nothing here.
    if (kind != websocket::frame_type::pong) return;
    // A pong that does not match leaves the list as it is, so the expected one can still arrive
    // and count.
    if (unanswered.empty() || unanswered.front() != payload) {
      relay.flag("pong without its ping: " + std::string(payload));
      return;
    }
    unanswered.pop_front();
    {
      std::lock_guard lock(relay.mu_);
      ++relay.pings_.answered;
    }
    relay.changed_.notify_all();
  }

  // Queues a ping every `every`, at most one waiting at a time, until the relay starts another
  // run of pings or stops them, or the connection ends.
  static asio::awaitable<void> pingLoop(std::shared_ptr<Connection> self,
                                        std::chrono::milliseconds every, int run) {
    asio::steady_timer t(self->ws.get_executor());
    // The run number is checked when the timer fires, so after stopPings the loop may linger for
    // up to one interval, but it queues no further ping.
    while (!self->ended && !self->silenced && self->relay.pingRunIs(run)) {
      if (!self->pingQueued) {
        self->pingQueued = true;
        // The growing number makes each payload of this connection's loops different, which lets
        // onControl tell a late or repeated pong from the expected one.
        self->enqueue({"ping " + std::to_string(++self->pingNumber), false, {}, true});
      }
      t.expires_after(every);
      co_await t.async_wait(tuple);
    }
  }

  void inject(Fault f) {
    if (f == Fault::stopReading || f == Fault::stopReadingKeepBuffer) {
      // A read already under way still completes and its message is answered; the read loop looks
      // at this flag before it starts the next one.
      reading = false;
      if (f == Fault::stopReading) {
        boost::system::error_code ignored;
        // With a small receive buffer the kernel takes in fewer unread bytes before TCP flow
        // control holds the connector back.
        beast::get_lowest_layer(ws).set_option(tcp::socket::receive_buffer_size(4096), ignored);
      }
      return;
    }
    silenced = true;
    auto start = [self = shared_from_this(), f] {
      asio::co_spawn(self->ws.get_executor(), writeFault(self, f), asio::detached);
    };
    if (writing) {
      // The closure owns the connection that stores it; writeLoop breaks this cycle when it
      // empties onIdle.
      onIdle = std::move(start);
    } else {
      start();
    }
  }

  static asio::awaitable<void> writeFault(std::shared_ptr<Connection> self, Fault f) {
    if (f == Fault::resetInFrame) {
      // An unmasked text frame of 200 bytes, as a relay sends it: its header and 100 bytes of
      // payload, encrypted as one whole record.
      std::string part = {'\x81', '\x7e', '\x00', '\xc8'};
      part.append(100, 'x');
      // Goes to the TLS layer beneath the WebSocket, so the connector decrypts the record without
      // trouble and finds a frame with 100 of its 200 bytes.
      co_await asio::async_write(self->ws.next_layer(), asio::buffer(part), tuple);
    } else {
      // The header of an application-data record that announces 16384 bytes, and 100 of them.
      std::string part = {'\x17', '\x03', '\x03', '\x40', '\x00'};
      part.append(100, 'x');
      // Goes to the bare socket beneath TLS. The length bytes 0x40 0x00 are the 16384, so the
      // connector's TLS layer is left waiting for another 16284 bytes.
      co_await asio::async_write(beast::get_lowest_layer(self->ws), asio::buffer(part), tuple);
    }
    // The stall leaves the socket open and silent; the other faults that get here go on to a
    // reset.
    if (f == Fault::stallInRecord) co_return;
    // SO_LINGER 0: close sends a reset instead of a FIN.
    auto& sock = beast::get_lowest_layer(self->ws);
    boost::system::error_code ignored;
    sock.set_option(tcp::socket::linger(true, 0), ignored);
    sock.close(ignored);
  }
};

struct RelayDouble::Server {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  // Weak, so that a finished connection can go away; posted calls lock it and do nothing when it
  // is gone.
  std::weak_ptr<Connection> latest;

  asio::awaitable<void> acceptLoop(RelayDouble& relay) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      // Serving in a separate coroutine lets the next connection be accepted while earlier ones
      // are still open.
      asio::co_spawn(io, serve(relay, std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(RelayDouble& relay, tcp::socket sock) {
    int number = 0;
    {
      std::lock_guard lock(relay.mu_);
      // Counted on accept, before TLS, so a connection whose handshake or upgrade fails is in the
      // count too. Numbers are taken under the lock and follow the order of arrival.
      number = ++relay.connections_;
    }
    // Small frames (ready, end, window) answer the connector's; Nagle's algorithm would hold
    // each behind the connector's delayed acknowledgement, as it would on a real relay.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(relay, number, std::move(sock), *tls);
    auto& tlsLayer = conn->ws.next_layer();
    auto [hec] = co_await tlsLayer.async_handshake(asio::ssl::stream_base::server, tuple);
    // The failing ways out go through finish with code 0, so closeCodes_ also gets an entry for a
    // connection that did not become a WebSocket.
    if (hec) co_return finish(relay, *conn, 0);

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(tlsLayer, buffer, req, tuple);
    if (rec) co_return finish(relay, *conn, 0);

    Upgrade mode;
    std::int64_t answer = 0;  // the Tavrel-Stream-Window answer; 0: none
    {
      std::lock_guard lock(relay.mu_);
      UpgradeRequest up{std::string(req.target()), {}};
      for (const auto& h : req) {
        std::string name(h.name_string());
        // Tests can look a header up by its lower-case name. The cast matters because tolower is
        // undefined for a negative char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated name keeps its last value in this map, which is why offeredWindow counts the
        // fields in the request itself.
        up.headers[name] = std::string(h.value());
      }
      relay.upgrades_.push_back(std::move(up));
      mode = relay.upgrade_;
      const auto offer = offeredWindow(req);
      // The answer is the smaller of the offer and the relay's limit. A limit at or below
      // kStreamWindow thus produces an answer that the connector must reject.
      if (relay.streamWindow_ > 0 && offer) answer = std::min(*offer, relay.streamWindow_);
    }
    relay.changed_.notify_all();

    const bool upgrading = mode == Upgrade::accept || mode == Upgrade::wrongAccept;
    // A request that asks for no upgrade is refused with 403 even in the accepting modes.
    if (!upgrading || !websocket::is_upgrade(req)) {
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
      // Sets Content-Length from the body, so it has to follow the body.
      res.prepare_payload();
      co_await http::async_write(tlsLayer, res, tuple);
      co_await tlsLayer.async_shutdown(tuple);
      co_return finish(relay, *conn, 0);
    }

    // A message over 1048576 bytes makes the read fail, which ends the connection.
    conn->ws.read_message_max(1 << 20);
    // Every message leaves as one WebSocket frame, as a relay sends it.
    conn->ws.auto_fragment(false);
    // The callback is stored inside the stream the connection owns, so a shared_ptr here would
    // keep the connection alive through itself; a raw pointer is enough because the callback runs
    // during the stream's own reads.
    conn->ws.control_callback(
        [c = conn.get()](websocket::frame_type kind, beast::string_view payload) {
          c->onControl(kind, std::string_view(payload.data(), payload.size()));
        });
    conn->ws.set_option(
        websocket::stream_base::decorator([mode, answer](websocket::response_type& res) {
          if (mode == Upgrade::wrongAccept) {
            // The accept value of the sample key in the WebSocket standard.
            res.set(http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
          }
          if (answer != 0) res.set(kStreamWindowHeader, std::to_string(answer));
        }));
    // An answer the connector must reject leaves the fixed windows in force.
    conn->agreed = answer > kStreamWindow ? answer : 0;
    {
      // Before the 101 goes: a test may look as soon as its client has the answer.
      std::lock_guard lock(relay.mu_);
      relay.agreedWindow_ = conn->agreed;
    }
    auto [aec] = co_await conn->ws.async_accept(req, tuple);
    if (aec) co_return finish(relay, *conn, 0);
    // Set after the upgrade, so posted calls do not reach a connection that cannot take messages
    // yet. A newer connection replaces an older one, even if that one is still open.
    latest = conn;

    for (;;) {
      if (!conn->reading) co_return co_await readNoMore();
      beast::flat_buffer msg;
      auto [ec, n] = co_await conn->ws.async_read(msg, tuple);
      if (ec) {
        if (tornInput(ec)) relay.flag("read failed: " + ec.message());
        // The code of a close frame that arrived, even when the connector's teardown has
        // already cut the connection before the reply could go; 0 without one.
        co_return finish(relay, *conn, static_cast<int>(conn->ws.reason().code));
      }
      auto in = describe(number, beast::buffers_to_string(msg.data()), !conn->ws.got_text());
      if (in.binary) {
        relay.flag("binary message");
      } else if (in.type.empty()) {
        relay.flag("not a JSON object with a type: " + in.text.substr(0, 100));
      }
      std::vector<Outgoing> out;
      HeartbeatScript hb;
      FrameScript fs;
      int index = 0;
      {
        // The scripts are copied under the lock and called after it is released, so a script may
        // use the relay's locking accessors. The index is the count before the increase: the first
        // heartbeat gets 0, and counting goes on across connections.
        std::lock_guard lock(relay.mu_);
        if (in.type == "heartbeat") index = relay.heartbeats_++;
        hb = relay.heartbeatScript_;
        fs = relay.frameScript_;
      }
      bool keep = true;
      if (in.type == "heartbeat") {
        out = hb ? hb(in.nonce, index) : std::vector<Outgoing>{{activeFrame(in.nonce)}};
      } else if (!in.binary) {
        // The relay's own replies come first, and the script's messages follow them.
        out = relay.onStreamFrame(in.text, conn->agreed, keep);
        if (fs) {
          for (auto& m : fs(in)) out.push_back(std::move(m));
        }
      }
      // Recorded before the replies are queued, so a test that sees the effect of a reply also
      // finds the message behind it. The move comes after the script has read the message.
      if (keep) relay.record(std::move(in));
      conn->reply(std::move(out));
    }
  }

  // A WebSocket protocol violation or a TLS record that does not decrypt; the end of the
  // connection (orderly, cut or reset) is not one.
  static bool tornInput(const boost::system::error_code& ec) {
    // A connection cut without a TLS close is reported as stream_truncated, which belongs to
    // another category and so does not count.
    return ec == websocket::condition::protocol_violation ||
           ec.category() == asio::error::get_ssl_category();
  }

  // A connection whose reading stopped keeps its socket until the relay ends.
  asio::awaitable<void> readNoMore() {
    // This timer does not expire. The wait keeps the read loop's coroutine and its connection
    // suspended, so the socket stays open and no close code is logged.
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    co_await never.async_wait(tuple);
  }

  void finish(RelayDouble& relay, Connection& conn, int closeCode) {
    // Ends writeLoop and pingLoop at their next check and makes posted calls skip this connection.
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
  // The TLS context has to exist before listen starts the thread that serves connections with it.
  server_->tls = TestCA::serverContext(ca.issue(dnsNames));
  listen("127.0.0.1", 0);
}

RelayDouble::RelayDouble(const TestCA& ca, std::vector<std::string> dnsNames,
                         const std::string& address, std::uint16_t port)
    : server_(std::make_unique<Server>()) {
  server_->tls = TestCA::serverContext(ca.issue(dnsNames));
  listen(address, port);
}

void RelayDouble::listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  server_->acceptor.open(ep.protocol());
  // Lets a relay bind a port again while old connections of an earlier one still linger in
  // TIME_WAIT; it has to precede bind.
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(ep);
  server_->acceptor.listen();
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  port_ = server_->acceptor.local_endpoint().port();
  asio::co_spawn(server_->io, server_->acceptLoop(*this), asio::detached);
  // Started last: the accept loop is then already queued, so run() has work, and port_ is set
  // before another thread can read it.
  thread_ = std::thread([this] { server_->io.run(); });
}

RelayDouble::~RelayDouble() {
  // stop() makes run() return without waiting for open connections. The join must come before the
  // members go, because handlers on that thread use them.
  server_->io.stop();
  thread_.join();
}

void RelayDouble::setUpgrade(Upgrade u) {
  std::lock_guard lock(mu_);
  upgrade_ = u;
}

void RelayDouble::setStreamWindow(std::int64_t max) {
  std::lock_guard lock(mu_);
  // A negative limit becomes 0, which means no answer to an offer. The limit is read with the
  // upgrade request, so connections already upgraded keep what they agreed.
  streamWindow_ = std::max<std::int64_t>(max, 0);
}

std::int64_t RelayDouble::agreedWindow() const {
  std::lock_guard lock(mu_);
  return agreedWindow_;
}

void RelayDouble::answerHeartbeats(HeartbeatScript script) {
  std::lock_guard lock(mu_);
  heartbeatScript_ = std::move(script);
}

void RelayDouble::onFrame(FrameScript script) {
  std::lock_guard lock(mu_);
  frameScript_ = std::move(script);
}

// True says just that some connection has been accepted so far. The message is dropped later, on
// the io thread, if no upgraded connection is alive then.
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

void RelayDouble::dropConnection() {
  asio::post(server_->io, [this] {
    auto c = server_->latest.lock();
    if (!c || c->ended) return;
    boost::system::error_code ec;
    // Closes the TCP socket with no WebSocket or TLS goodbye; a read pending on it fails, and that
    // leads to finish.
    beast::get_lowest_layer(c->ws).close(ec);
  });
}

void RelayDouble::inject(Fault f) {
  asio::post(server_->io, [this, f] {
    if (auto c = server_->latest.lock(); c && !c->ended) c->inject(f);
  });
}

void RelayDouble::startPings(std::chrono::milliseconds every) {
  int run = 0;
  {
    std::lock_guard lock(mu_);
    // A new number outdates the loops started before, so two calls in a row leave one loop
    // running. It is fixed before the post, so a stopPings that comes in between ends the new loop
    // before its first ping.
    run = ++pingRun_;
  }
  asio::post(server_->io, [this, every, run] {
    auto c = server_->latest.lock();
    if (!c || c->ended) return;
    asio::co_spawn(server_->io, Connection::pingLoop(c, every, run), asio::detached);
  });
}

void RelayDouble::stopPings() {
  std::lock_guard lock(mu_);
  ++pingRun_;
}

bool RelayDouble::pingRunIs(int run) const {
  std::lock_guard lock(mu_);
  return pingRun_ == run;
}

RelayDouble::PingCount RelayDouble::pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

// Takes mu_ itself, so code that already holds the lock adds to malformed_ directly.
void RelayDouble::flag(std::string what) {
  {
    std::lock_guard lock(mu_);
    malformed_.push_back(std::move(what));
  }
  changed_.notify_all();
}

std::vector<std::string> RelayDouble::malformed() const {
  std::lock_guard lock(mu_);
  return malformed_;
}

void RelayDouble::record(Incoming in) {
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(in));
  }
  changed_.notify_all();
}

// The log accessors return copies, so a test can work with them while the io thread goes on
// adding.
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

// The condition is checked before the clock, so a limit of 0 still gives it one chance. An early
// wake-up merely leads to another check.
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

// The running sum is passed in and returned, so summing piece by piece gives the same result as
// summing the whole, however the bytes were split into frames. The cast keeps bytes from 0x80 up
// from being sign-extended into the high bits.
std::uint64_t checksum(std::string_view bytes, std::uint64_t sum) {
  for (char c : bytes) {
    sum ^= static_cast<unsigned char>(c);
    sum *= 1099511628211ull;
  }
  return sum;
}

std::string bulkPattern(std::uint64_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t i = from + k;
    // A byte depends on its position alone, so pieces made separately fit together. Position 0
    // gives 7 and position 1 gives 38; position 256 gives 38 as well, not 7 again, because the
    // higher bits of the position are mixed in.
    out[k] = static_cast<char>(((i ^ (i >> 8) ^ (i >> 16)) * 31 + 7) & 0xff);
  }
  return out;
}

namespace {

// Counts payload bytes before encoding; a full chunk becomes 10924 characters of base64.
constexpr std::size_t kChunk = 8192;

std::string frameWithID(const std::string& type, const std::string& id) {
  return R"({"type":")" + type + R"(","id":")" + id + "\"}";
}

std::string dataText(const std::string& id, std::string_view payload) {
  return R"({"type":"data","id":")" + id + R"(","data":")" + base64Encode(payload) + "\"}";
}

std::string windowText(const std::string& id, std::int64_t credit) {
  return R"({"type":"window","id":")" + id + R"(","credit":)" + std::to_string(credit) + "}";
}

// Adds the quotes but escapes nothing, so the text must not contain a quote or a backslash.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

// make runs on the io thread even when no connection is left, so its changes to the stream state
// happen although its messages are dropped. Posts run in the order they were made, so a write
// followed by an end keeps that order.
void RelayDouble::post(std::function<std::vector<Outgoing>()> make) {
  asio::post(server_->io, [this, make = std::move(make)] {
    auto out = make();
    if (auto c = server_->latest.lock(); c && !c->ended) c->reply(std::move(out));
  });
}

// Turns as much waiting data into frames as the credit allows. With a credit of 10000 and 20000
// bulk bytes left it makes frames of 8192 and 1808 bytes, and the other 10000 wait for the next
// window. Nothing goes before the stream is ready or after its close.
std::vector<Outgoing> RelayDouble::flushLocked(StreamState& st) {
  std::vector<Outgoing> out;
  if (!st.ready || st.closeSent) return out;
  while (st.credit > 0 && (!st.pending.empty() || st.bulkLeft > 0)) {
    const std::uint64_t available = st.pending.empty() ? st.bulkLeft : st.pending.size();
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(st.credit), kChunk, available}));
    std::string bytes;
    if (!st.pending.empty()) {
      bytes = st.pending.substr(0, n);
      st.pending.erase(0, n);
    } else {
      // sentBytes is the position in the stream, so the pattern goes on where the last frame
      // stopped.
      bytes = bulkPattern(st.sentBytes, n);
      st.bulkLeft -= n;
    }
    st.credit -= static_cast<std::int64_t>(n);
    st.sentBytes += n;
    st.sentSum = checksum(bytes, st.sentSum);
    out.push_back({dataText(st.id, bytes)});
  }
  // The end needs no credit, but it waits until written and bulk bytes are gone; endSent keeps it
  // from going twice.
  if (st.endQueued && !st.endSent && st.pending.empty() && st.bulkLeft == 0) {
    st.endSent = true;
    out.push_back({frameWithID("end", st.id)});
  }
  return out;
}

std::vector<Outgoing> RelayDouble::handleServiceLocked(StreamState& st) {
  if (st.relayOpened || st.handled || !st.ready || st.closeSent) return {};
  auto it = services_.find(st.service);
  if (it == services_.end() || !it->second.handler) return {};
  // The handler sees everything kept so far and may return nothing to be asked again at the next
  // data or end frame; after one reply it is not called again for this stream. It runs with mu_
  // held, so it must not call the relay's locking methods.
  auto reply = it->second.handler(st.received, st.connectorEnded);
  if (!reply) return {};
  st.handled = true;
  st.pending += reply->data;
  st.endQueued = st.endQueued || reply->end;
  auto out = flushLocked(st);
  // The close follows whatever the flush could send. Data beyond the credit stays behind, since
  // closeSent stops later flushes.
  if (reply->close) {
    st.closeSent = true;
    out.push_back({frameWithID("close", st.id)});
  }
  return out;
}

// Batches of an eighth of the connector's window; the window doubles once per window's worth
// consumed, since the relay's reader always keeps up.
std::int64_t RelayDouble::returnCreditLocked(StreamState& st, std::int64_t consumed) {
  // receivedBytes must already include the consumed bytes. With a window of 65536, 262144 agreed
  // and grownAt at 0, frames of 8192 each reach the eighth and return 8192; the eighth frame
  // completes the window, doubles it and returns 8192 + 65536 = 73728.
  st.unacknowledged += consumed;
  std::int64_t growth = 0;
  const auto sinceGrowth = static_cast<std::int64_t>(st.receivedBytes - st.grownAt);
  if (st.connectorWindow < st.agreed && sinceGrowth >= st.connectorWindow) {
    const auto grown = std::min(st.connectorWindow * 2, st.agreed);
    growth = grown - st.connectorWindow;
    st.connectorWindow = grown;
    st.grownAt = st.receivedBytes;
  }
  if (growth == 0 && st.unacknowledged < st.connectorWindow / 8) return 0;
  return std::exchange(st.unacknowledged, 0) + growth;
}

std::vector<Outgoing> RelayDouble::onWindowLocked(StreamState& st,
                                                  const boost::json::value& credit) {
  if (!credit.is_int64()) return flushLocked(st);
  const std::int64_t n = credit.get_int64();
  // With 100000 agreed and 40000 still unused, a credit of up to 60000 is accepted. Comparing with
  // the difference avoids an overflow that adding a huge credit could cause. Under fixed windows
  // the amount is not checked.
  if (st.agreed > 0 && (n <= 0 || n > st.agreed - st.credit)) {
    malformed_.push_back("window beyond the agreed " + std::to_string(st.agreed) + ": credit " +
                         std::to_string(n) + " on " + std::to_string(st.credit));
    return {};
  }
  st.credit += n;
  // windows adds up the credit granted, while credit shrinks again as data leaves.
  st.windows += n;
  return flushLocked(st);
}

std::vector<Outgoing> RelayDouble::onStreamFrame(const std::string& text, std::int64_t agreed,
                                                 bool& keep) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.get_object();
  const std::string type = stringField(o, "type");
  const std::string id = stringField(o, "id");
  std::lock_guard lock(mu_);
  // keep tells the caller whether to log the message; text that does not parse returns earlier and
  // leaves it as it was.
  keep = keepStreamFrames_;
  if (type == "open") {
    StreamState st;
    st.id = id;
    st.service = stringField(o, "service");
    st.agreed = agreed;
    // An open for an unknown service is stored but gets no answer here. An id that is already
    // known starts over with a fresh state.
    auto it = services_.find(st.service);
    std::vector<Outgoing> out;
    if (it != services_.end() && it->second.answer == OpenAnswer::ready) {
      st.ready = true;
      out.push_back({frameWithID("ready", id)});
    } else if (it != services_.end() && it->second.answer == OpenAnswer::refuse) {
      st.refused = st.closeSent = true;
      out.push_back({frameWithID("close", id)});
    }
    streams_[id] = std::move(st);
    return out;
  }
  auto it = streams_.find(id);
  // Frames for a stream that was not opened or has been forgotten change no state and get no
  // reply.
  if (it == streams_.end()) return {};
  StreamState& st = it->second;
  std::vector<Outgoing> out;
  if (type == "data") {
    auto bytes = base64Decode(stringField(o, "data"));
    if (!bytes.ok()) {
      malformed_.push_back("data that is not base64: " + text.substr(0, 100));
      return {};
    }
    const auto size = static_cast<std::int64_t>(bytes.value.size());
    st.receivedBytes += bytes.value.size();
    st.receivedSum = checksum(bytes.value, st.receivedSum);
    // Counted under fixed windows too, but held against the connector only when a window was
    // agreed.
    st.connectorCredit -= size;
    if (st.agreed > 0 && st.connectorCredit < 0) {
      malformed_.push_back("data beyond the granted credit on " + id);
    }
    // Data on a bulk stream is counted and summed but not stored, so a long transfer does not fill
    // the memory.
    if (st.bulk) {
      keep = false;
    } else if (keepStreamFrames_) {
      st.received += bytes.value;
      st.chunks.push_back(bytes.value.size());
    }
    if (autoWindow_ && size > 0) {
      // Fixed windows return the size of each frame at once; agreed ones return it in batches.
      const auto credit = st.agreed > 0 ? returnCreditLocked(st, size) : size;
      if (credit > 0) {
        // Booked before the window message is queued, so data the connector sends on the strength
        // of it is not taken for an overrun.
        st.connectorCredit += credit;
        out.push_back({windowText(id, credit)});
      }
    }
    for (auto& m : handleServiceLocked(st)) out.push_back(std::move(m));
  } else if (type == "window") {
    keep = keep && !st.bulk;
    auto c = o.find("credit");
    out = c != o.end() ? onWindowLocked(st, c->value()) : flushLocked(st);
  } else if (type == "end") {
    st.connectorEnded = true;
    out = handleServiceLocked(st);
  } else if (type == "close") {
    st.connectorClosed = true;
    ++st.closes;
  } else if (type == "ready") {
    // Bytes written before the connector was ready have waited in pending; they go now, as far as
    // the credit reaches.
    st.ready = true;
    out = flushLocked(st);
  }
  return out;
}

std::string RelayDouble::nextStreamID() {
  std::lock_guard lock(mu_);
  std::string n = std::to_string(++sequence_);
  // Pads the number to 32 digits, so 7 becomes the prefix, 31 zeros and a 7.
  return kRelayPrefix + std::string(32 - n.size(), '0') + n;
}

// fields is a piece of JSON without commas at its ends. The result is empty when no connection has
// been accepted yet.
std::string RelayDouble::openWith(const std::string& fields, bool bulk, std::uint64_t bytes) {
  if (connections() == 0) return {};
  // Called before the lock below, because nextStreamID takes mu_ itself.
  const std::string id = nextStreamID();
  {
    std::lock_guard lock(mu_);
    StreamState st;
    st.id = id;
    st.relayOpened = true;
    st.bulk = bulk;
    st.bulkLeft = bytes;
    // A bulk stream ends by itself after its last byte.
    st.endQueued = bulk;
    st.agreed = agreedWindow_;
    // Stored before the open is posted, so that the connector's answer finds the stream.
    streams_[id] = std::move(st);
  }
  const std::string text = R"({"type":"open","id":")" + id + "\"," + fields + "}";
  post([text] { return std::vector<Outgoing>{{text}}; });
  return id;
}

std::string RelayDouble::openNetwork(const std::string& address, std::int64_t port,
                                     const std::string& protocol) {
  return openWith(R"("address":)" + quoted(address) + R"(,"port":)" + std::to_string(port) +
                      R"(,"protocol":)" + quoted(protocol),
                  false, 0);
}

std::string RelayDouble::openTarget(const std::string& target, std::int64_t port) {
  return openWith(R"("target":)" + quoted(target) + R"(,"port":)" + std::to_string(port), false, 0);
}

std::string RelayDouble::openEthernet(const std::string& site) {
  return openWith(R"("ethernet":)" + quoted(site), false, 0);
}

std::string RelayDouble::openBulk(const std::string& address, std::int64_t port,
                                  const std::string& protocol, std::uint64_t bytes) {
  return openWith(R"("address":)" + quoted(address) + R"(,"port":)" + std::to_string(port) +
                      R"(,"protocol":)" + quoted(protocol),
                  true, bytes);
}

void RelayDouble::serve(const std::string& service, OpenAnswer answer, ServiceHandler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier entry of the same name. Open streams look the service up again at each
  // data or end frame, so a new handler applies to them as well.
  services_[service] = Service{answer, std::move(handler)};
}

RelayDouble::ServiceHandler RelayDouble::httpResponder(std::string body) {
  return [body = std::move(body)](const std::string& received,
                                  bool) -> std::optional<ServiceReply> {
    // Searches everything received so far, so a blank line split over two frames is still found.
    // The reply ends the stream but does not close it.
    if (received.find("\r\n\r\n") == std::string::npos) return std::nullopt;
    return ServiceReply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        true, false};
  };
}

void RelayDouble::write(const std::string& id, std::string bytes) {
  post([this, id, bytes = std::move(bytes)]() mutable {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::vector<Outgoing>{};
    // The bytes join whatever is still waiting and leave as readiness and credit allow; an unknown
    // id is ignored.
    it->second.pending += bytes;
    return flushLocked(it->second);
  });
}

void RelayDouble::end(const std::string& id) {
  post([this, id] {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::vector<Outgoing>{};
    // Marks the end without forcing it: flushLocked sends it after the waiting data, so this may
    // directly follow a write.
    it->second.endQueued = true;
    return flushLocked(it->second);
  });
}

void RelayDouble::closeStream(const std::string& id) {
  post([this, id] {
    std::lock_guard lock(mu_);
    // Waiting data is not sent after this. The close message goes out even for an id the relay
    // does not know.
    if (auto it = streams_.find(id); it != streams_.end()) it->second.closeSent = true;
    return std::vector<Outgoing>{{frameWithID("close", id)}};
  });
}

void RelayDouble::setAutoWindow(bool on) {
  std::lock_guard lock(mu_);
  // When off, the connector gets no credit back except through grant, so a test can let it run
  // dry.
  autoWindow_ = on;
}

void RelayDouble::grant(const std::string& id, std::int64_t credit) {
  post([this, id, credit] {
    std::lock_guard lock(mu_);
    // Booked together with the message, so that data sent on this credit is not flagged as an
    // overrun.
    if (auto it = streams_.find(id); it != streams_.end()) it->second.connectorCredit += credit;
    return std::vector<Outgoing>{{windowText(id, credit)}};
  });
}

std::optional<StreamState> RelayDouble::stream(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

void RelayDouble::keepStreamFrames(bool on) {
  std::lock_guard lock(mu_);
  // When off, received bytes are no longer stored for the streams either, so a service handler
  // sees nothing new; counts and checksums go on.
  keepStreamFrames_ = on;
}

void RelayDouble::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
  // The logged messages go with the state, so later lookups by type do not return them.
  std::erase_if(received_, [&](const Incoming& in) { return in.id == id; });
}

// Polls from inside a coroutine, so other work on the same executor goes on between checks. The
// condition is tested before the clock, so it gets one chance even with a limit of 0.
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

// Suspends the calling coroutine and leaves its thread free for other work.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple);
}

}  // namespace quorvia::testing
