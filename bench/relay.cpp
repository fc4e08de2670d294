#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/roles.hpp"
#include "bench/stats.hpp"
#include "bench/transfer.hpp"
#include "internal/base/coalescing_socket.hpp"
#include "internal/base/context.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/tls_channel.hpp"
#include "internal/base/websocket_frames.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::bench {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kWindow = 65536;
// The most this relay agrees to in the stream-window extension (its memory budget per
// direction); the header and the offer's form are the relay double's.
constexpr std::int64_t kRelayWindow = 4194304;
constexpr std::size_t kChunk = 8192;
// The longest message the relay reads.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kTcpBuffer = 256 * 1024;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Parks the one coroutine that owns `t` until cond holds; false when ctx ended first.
asio::awaitable<bool> waitUntil(asio::steady_timer& t, const Context& ctx,
                                const std::function<bool()>& cond) {
  auto wake = ctx.onDone([&t] { t.cancel(); });
  while (!cond()) {
    if (ctx.done()) co_return false;
    t.expires_at(ctx.deadline().value_or(Clock::time_point::max()));
    co_await t.async_wait(tuple);
  }
  co_return true;
}

// ---- Frames the relay writes -----------------------------------------------------------------

std::string roleFrame(const std::string& nonce) {
  return R"({"type":"role","nonce":")" + nonce +
         R"(","role":"active","generation":1,"ttl_ms":15000,"heartbeat_ms":5000})";
}
std::string openFrame(const std::string& id, std::uint16_t port) {
  return R"({"type":"open","id":")" + id + R"(","address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"protocol":"tcp"})";
}
std::string windowFrame(const std::string& id, std::size_t credit) {
  return R"({"type":"window","id":")" + id + R"(","credit":)" + std::to_string(credit) + "}";
}
std::string endFrame(const std::string& id) {
  return R"({"type":"end","id":")" + id + R"("})";
}

// ---- Frames the relay reads ------------------------------------------------------------------

// The identifier and the data are views: into the message for the short paths, into the JSON
// path's own copies otherwise; either way valid until the next parse into the same frame.
struct Incoming {
  std::string type;
  std::string_view id;
  std::string_view data;  // base64
  std::int64_t credit = 0;
  std::string nonce;
  std::string ownId;
  std::string ownData;
};

// The connector writes keys in ascending order without white space, so its data frames,
// which are nearly all of the traffic, take a short path; everything else goes through JSON.
bool parseDataFast(std::string_view text, Incoming& in) {
  constexpr std::string_view head = R"({"data":")";
  constexpr std::string_view mid = R"(","id":")";
  constexpr std::string_view tail = R"(","type":"data"})";
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  const auto q = text.find('"', head.size());
  if (q == std::string_view::npos) return false;
  const auto rest = text.substr(q);
  if (rest.size() != mid.size() + 64 + tail.size() || !rest.starts_with(mid)) return false;
  in.type = "data";
  in.data = text.substr(head.size(), q - head.size());
  in.id = rest.substr(mid.size(), 64);
  return true;
}

// The connector's window frames, one for each chunk the relay sends, take a short path too.
bool parseWindowFast(std::string_view text, Incoming& in) {
  constexpr std::string_view head = R"({"credit":)";
  constexpr std::string_view mid = R"(,"id":")";
  constexpr std::string_view tail = R"(","type":"window"})";
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  const auto digits = text.substr(head.size(), text.find(',') - head.size());
  const auto rest = text.substr(head.size() + digits.size());
  if (rest.size() != mid.size() + 64 + tail.size() || !rest.starts_with(mid)) return false;
  std::int64_t credit = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), credit);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  in.type = "window";
  in.credit = credit;
  in.id = rest.substr(mid.size(), 64);
  return true;
}

// Fills `in` from one message; false when it is no JSON object.
bool parse(std::string_view text, Incoming& in) {
  in = Incoming{};
  if (parseDataFast(text, in) || parseWindowFast(text, in)) return true;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  auto str = [&](const char* k) { return testing::stringField(o, k); };
  in.type = str("type");
  in.ownId = str("id");
  in.ownData = str("data");
  in.id = in.ownId;
  in.data = in.ownData;
  in.nonce = str("nonce");
  if (auto it = o.find("credit"); it != o.end() && it->value().is_int64()) {
    in.credit = it->value().get_int64();
  }
  return true;
}

// ---- The relay -------------------------------------------------------------------------------

// One stream the relay opened, seen from the relay.
struct PoolStream {
  PoolStream(const asio::any_io_executor& ex, std::string i, const Header& h)
      : id(std::move(i)),
        wake(ex),
        header(h),
        check(h.direction == Direction::echo ? answerSeed(h.seed) : h.seed, h.bytes) {}
  std::string id;
  asio::steady_timer wake;
  Header header;
  Checker check;                   // fromDevice: the payload; echo: the answers
  std::vector<std::byte> receipt;  // toDevice: the device's answer
  std::uint64_t asked = 0;         // echo: request bytes sent so far
  // When the stream's first and latest data frames were read, before the coroutine that
  // waits for them gets its turn.
  Clock::time_point firstArrival{};
  Clock::time_point lastArrival{};
  std::int64_t credit = kWindow;  // what the relay may still send
  // The relay's receive side: its window now, the credit it has given in all (the first
  // window included), the bytes it has taken, and those consumed but not yet given back.
  std::int64_t window = kWindow;
  std::int64_t granted = kWindow;
  std::int64_t received = 0;
  std::int64_t unreturned = 0;
  // The window grows at most once per window's worth of bytes: the bytes and the start of
  // the current such stretch.
  std::int64_t stretchBytes = 0;
  Clock::time_point stretchStart{};
  // From "open" to "ready": a dial on loopback and one round trip of the session.
  Clock::time_point openedAt{};
  Clock::duration roundTrip{};
  bool ready = false;
  bool closed = false;
  bool remoteEnd = false;
  std::string fault;

  void poke() { wake.cancel(); }
  void fail(std::string why) {
    if (fault.empty()) fault = std::move(why);
    closed = true;
    poke();
  }
};

using StreamPtr = std::shared_ptr<PoolStream>;

// One pool session as the relay holds it: WebSocket server frames in TLS. Frames queue in one
// batch, and every frame of a turn of the event loop (the chunks one credit batch allows) leaves
// in one encryption and one send.
struct Link : std::enable_shared_from_this<Link> {
  Link(tcp::socket s, std::shared_ptr<asio::ssl::context> context)
      : tls(CoalescingSocket(std::move(s)), std::move(context), TlsChannel::Side::server),
        reader(kMaxMessage, websocket::Sender::client),
        changed(tls.transport().get_executor()) {}

  TlsChannel tls;
  websocket::MessageReader reader;
  asio::steady_timer changed;  // poked when the first heartbeat is answered
  beast::flat_buffer batch;    // frames for the next write
  bool writing = false;
  bool flushPosted = false;
  bool ended = false;
  int answered = 0;
  std::map<std::string, StreamPtr, std::less<>> streams;
  // kWindow unless the connector offered the extension and the relay agreed to `limit`.
  std::int64_t limit = kWindow;

  bool extended() const { return limit > kWindow; }

  void enqueue(std::string_view text) { frame(websocket::Opcode::text, text); }

  // The relay sends nearly all of the bytes of the relay->device phases: its payload's base64
  // goes straight into the frame, so that a peer slower than the connector does not hide its
  // cost.
  void enqueueData(std::string_view id, std::span<const std::byte> payload) {
    if (ended) return;
    constexpr std::string_view head = R"({"type":"data","id":")";
    constexpr std::string_view mid = R"(","data":")";
    constexpr std::string_view tail = R"("})";
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    const std::size_t size =
        head.size() + id.size() + mid.size() + base64Size(bytes.size()) + tail.size();
    websocket::appendServerFrame(batch, websocket::Opcode::text, size, [&](char* at) {
      for (const auto piece : {head, id, mid}) at = std::copy(piece.begin(), piece.end(), at);
      base64Into(at, bytes);
      at += base64Size(bytes.size());
      std::copy(tail.begin(), tail.end(), at);
    });
    schedule();
  }

  void frame(websocket::Opcode op, std::string_view payload) {
    if (ended) return;
    websocket::appendServerFrame(batch, op, payload.size(),
                                 [&](char* at) { std::copy(payload.begin(), payload.end(), at); });
    schedule();
  }

  // The upgrade's answer, ahead of every frame.
  void answer(std::string_view text) {
    auto room = batch.prepare(text.size());
    std::copy(text.begin(), text.end(), static_cast<char*>(room.data()));
    batch.commit(text.size());
    schedule();
  }

  void schedule() {
    if (writing || flushPosted) return;
    flushPosted = true;
    asio::post(tls.transport().get_executor(), [self = shared_from_this()] {
      self->flushPosted = false;
      self->flush();
    });
  }

  // One write at a time: what queues meanwhile goes with the next, from this one's completion.
  void flush() {
    if (ended || writing || batch.size() == 0) return;
    writing = true;
    const auto bytes = batch.data();
    tls.write(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
              [self = shared_from_this()](boost::system::error_code ec) {
                self->writing = false;
                if (ec) return self->end();
                self->flush();
              });
    batch.clear();
  }

  void end() {
    if (ended) return;
    ended = true;
    batch.clear();
    for (auto& [id, st] : streams) st->fail("pool session lost");
    changed.cancel();
    boost::system::error_code ignored;
    tls.transport().next_layer().close(ignored);
  }

  void handle(const Incoming& in) {
    if (in.type == "heartbeat") {
      enqueue(roleFrame(in.nonce));
      ++answered;
      changed.cancel();
      return;
    }
    auto it = streams.find(in.id);
    if (it == streams.end()) return;
    auto& st = *it->second;
    if (in.type == "ready") {
      if (!st.ready) st.roundTrip = Clock::now() - st.openedAt;
      st.ready = true;
    } else if (in.type == "close") {
      st.fail("stream closed by the connector");
    } else if (in.type == "end") {
      st.remoteEnd = true;
    } else if (in.type == "window") {
      st.credit += in.credit;
      if (in.credit <= 0 || st.credit > limit) st.fail("window beyond the credit limit");
    } else if (in.type == "data") {
      receiveData(st, in.data);
    }
    st.poke();
  }

  void receiveData(PoolStream& st, std::string_view b64) {
    auto payload = base64Decode(b64);
    if (!payload.ok() || payload.value.empty() || payload.value.size() > kChunk) {
      st.fail("malformed data frame");
      return;
    }
    auto bytes = std::as_bytes(std::span(payload.value));
    st.lastArrival = Clock::now();
    if (st.firstArrival == Clock::time_point{}) st.firstArrival = st.lastArrival;
    if (st.header.direction == Direction::fromDevice) {
      if (!st.check.feed(bytes)) st.fail("device data did not match");
    } else if (st.header.direction == Direction::echo) {
      if (!st.check.feed(bytes)) {
        st.fail("device answer did not match");
      } else if (st.check.received() > st.asked) {
        st.fail("device answered more than it was asked");
      }
    } else {
      st.receipt.insert(st.receipt.end(), bytes.begin(), bytes.end());
      if (st.receipt.size() > sizeof(Receipt)) st.fail("device answered too much");
    }
    if (!st.closed) giveCredit(st, static_cast<std::int64_t>(bytes.size()));
  }

  // Without the extension every consumed frame goes back at once, in a "window" of its own.
  // With it, credit goes back in batches of an eighth of the window, or with a growth.
  void giveCredit(PoolStream& st, std::int64_t n) {
    st.received += n;
    if (st.received > st.granted) return st.fail("data beyond the credit the relay granted");
    st.unreturned += n;
    const auto grown = extended() ? grow(st, n) : 0;
    if (extended() && grown == 0 && st.unreturned < st.window / 8) return;
    const auto credit = st.unreturned + grown;
    st.granted += credit;
    st.unreturned = 0;
    enqueue(windowFrame(st.id, static_cast<std::size_t>(credit)));
  }

  // The relay consumes every frame at once, so its reader always keeps up. When a window's
  // worth arrived within two round trips, the connector spent its credit as fast as it came
  // back: the window limits the stream, and doubles. Returns the credit the growth adds.
  std::int64_t grow(PoolStream& st, std::int64_t n) {
    const auto now = Clock::now();
    if (st.stretchBytes == 0) st.stretchStart = now;
    st.stretchBytes += n;
    if (st.stretchBytes < st.window) return 0;
    const bool limited = now - st.stretchStart < 2 * st.roundTrip;
    st.stretchBytes = 0;
    if (!limited || st.window >= limit) return 0;
    const auto before = st.window;
    st.window = std::min(2 * st.window, limit);
    return st.window - before;
  }

  // Text messages until the connector closes or breaks the framing; pings are answered.
  static asio::awaitable<void> readLoop(std::shared_ptr<Link> self) {
    using Kind = websocket::Incoming::Kind;
    Incoming in;
    for (;;) {
      const auto m = self->reader.next();
      if (m.kind == Kind::more) {
        // The credit for what was just read leaves now, not a turn later.
        self->flush();
        if (co_await self->tls.read(self->reader.input())) break;
        continue;
      }
      if (m.kind == Kind::ping) {
        self->frame(websocket::Opcode::pong, m.payload);
        continue;
      }
      if (m.kind != Kind::text || !parse(m.payload, in)) break;
      self->handle(in);
    }
    self->end();
  }
};

// The relay's half of its stream identifiers; anything but the connector's own prefix does.
std::string relayPrefix() {
  auto r = randomHex(16);
  return r.ok() ? r.value : std::string(32, 'b');
}

class Relay {
 public:
  Relay(asio::io_context& io, const std::string& tlsDir)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_ = testing::TestCA::serverContext(
        {readFile(tlsDir + "/leaf.pem"), readFile(tlsDir + "/leaf.key")});
    acceptor_.listen(16);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Whether later sessions may agree to the extension; the current session, if any, ends.
  void expect(bool extension) {
    extension_ = extension;
    if (link_) link_->end();
    link_.reset();
  }

  // The window the current session agreed on (kWindow without the extension).
  std::int64_t agreed() const { return link_ ? link_->limit : kWindow; }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // Waits for a session whose first heartbeat has been answered.
  asio::awaitable<std::string> awaitSession(const Context& ctx) {
    asio::steady_timer t(io_);
    auto sub = ctx.onDone([&t] { t.cancel(); });
    while (!(link_ && !link_->ended && link_->answered > 0)) {
      if (ctx.done()) co_return "no pool session";
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(tuple);
    }
    co_return "";
  }

  asio::awaitable<std::string> transfer(const Context& ctx, std::uint16_t port, Header h) {
    if (!link_ || link_->ended) co_return "no pool session";
    Opened o(link_, std::make_shared<PoolStream>(io_.get_executor(), nextID(), h));
    o.st->openedAt = Clock::now();
    o.link->enqueue(openFrame(o.st->id, port));
    if (auto e = co_await readied(ctx, *o.st); !e.empty()) co_return e;
    // GCC 12 mishandles co_await inside a conditional expression, hence the if.
    if (h.direction == Direction::toDevice) co_return co_await sendTo(ctx, *o.link, *o.st);
    co_return co_await receiveFrom(ctx, *o.link, *o.st);
  }

  // Round trips of kRequestSize bytes through one stream, one after the other; `micros` gets
  // the time of each, from the moment the relay starts to send the request to the moment the
  // last byte of its answer is read.
  asio::awaitable<std::string> roundTrips(const Context& ctx, std::uint16_t port, Header h,
                                          std::vector<double>& micros) {
    if (!link_ || link_->ended) co_return "no pool session";
    Opened o(link_, std::make_shared<PoolStream>(io_.get_executor(), nextID(), h));
    auto& st = *o.st;
    st.openedAt = Clock::now();
    o.link->enqueue(openFrame(st.id, port));
    if (auto e = co_await readied(ctx, st); !e.empty()) co_return e;
    const auto head = toBytes(h);
    st.credit -= static_cast<std::int64_t>(head.size());
    o.link->enqueueData(st.id, head);
    Producer requests({}, h.seed, h.bytes);
    std::array<std::byte, kRequestSize> request{};
    constexpr auto kRequestCredit = static_cast<std::int64_t>(kRequestSize);
    while (requests.left() > 0) {
      if (!co_await waitUntil(st.wake, ctx,
                              [&] { return st.credit >= kRequestCredit || st.closed; })) {
        co_return "time limit while waiting for credit";
      }
      if (st.closed) co_return st.fault;
      requests.fill(request);
      st.credit -= kRequestCredit;
      st.asked += kRequestSize;
      const auto sent = Clock::now();
      o.link->enqueueData(st.id, request);
      if (!co_await waitUntil(st.wake, ctx, [&] {
            return st.check.received() == st.asked || st.closed || st.remoteEnd;
          })) {
        co_return "time limit while waiting for an answer";
      }
      if (st.closed) co_return st.fault;
      if (st.check.received() != st.asked) {
        co_return "device ended after " + std::to_string(st.check.received()) + " answer bytes";
      }
      micros.push_back(microseconds(st.lastArrival - sent));
    }
    co_return co_await endBoth(ctx, *o.link, st);
  }

  // One stream to the device's banner port: `micros` gets the time from the moment the relay
  // sends "open" to the moment the first banner byte is read.
  asio::awaitable<std::string> setUp(const Context& ctx, std::uint16_t port,
                                     std::vector<double>& micros) {
    if (!link_ || link_->ended) co_return "no pool session";
    Header h;
    h.direction = Direction::fromDevice;
    h.seed = kBannerSeed;
    h.bytes = kBannerSize;
    Opened o(link_, std::make_shared<PoolStream>(io_.get_executor(), nextID(), h));
    auto& st = *o.st;
    const auto opened = Clock::now();
    st.openedAt = opened;
    o.link->enqueue(openFrame(st.id, port));
    if (!co_await waitUntil(st.wake, ctx,
                            [&] { return st.check.complete() || st.closed || st.remoteEnd; })) {
      co_return "time limit while waiting for the banner";
    }
    if (st.closed) co_return st.fault;
    if (!st.ready) co_return "banner before ready";
    if (!st.check.complete()) {
      co_return "stream ended after " + std::to_string(st.check.received()) + " banner bytes";
    }
    micros.push_back(microseconds(st.firstArrival - opened));
    co_return co_await endBoth(ctx, *o.link, st);
  }

 private:
  asio::awaitable<void> serve(tcp::socket s) {
    // Frames are whole messages already; holding small ones back only delays the credit.
    s.set_option(tcp::no_delay(true));
    auto link = std::make_shared<Link>(std::move(s), tls_);
    if (!link->tls.ok() || co_await link->tls.handshake()) co_return;
    // The upgrade request; whatever follows its header is already WebSocket frames.
    http::request_parser<http::empty_body> parser;
    for (;;) {
      auto& in = link->reader.input();
      if (in.size() > 0) {
        boost::system::error_code pec;
        in.consume(parser.put(in.data(), pec));
        if (parser.is_header_done()) break;
        if (pec && pec != http::error::need_more) co_return;
      }
      if (co_await link->tls.read(in)) co_return;
    }
    const auto answer = upgradeAnswer(*link, parser.get());
    if (!answer) {
      link->answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    link->answer(*answer);
    if (link_) link_->end();
    link_ = link;
    asio::co_spawn(io_, Link::readLoop(link), asio::detached);
  }

  // The 101 answer to a WebSocket upgrade, or nullopt for a request that is none. It agrees to
  // the largest window the connector offers up to the relay's own budget; without an offer, or
  // with the extension off, the answer has no window header.
  std::optional<std::string> upgradeAnswer(Link& link,
                                           const http::request<http::empty_body>& req) const {
    const auto key = req[http::field::sec_websocket_key];
    const bool upgrade = req.method() == http::verb::get && req.version() == 11 &&
                         beast::iequals(req[http::field::upgrade], "websocket") &&
                         http::token_list(req[http::field::connection]).exists("upgrade") &&
                         req[http::field::sec_websocket_version] == "13" && !key.empty();
    const auto accept = websocket::acceptFor(std::string_view(key.data(), key.size()));
    if (!upgrade || accept.empty()) return std::nullopt;
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n";
    const auto it = req.find(testing::kStreamWindowHeader);
    if (extension_ && it != req.end()) {
      const auto offer =
          testing::parseStreamWindow(std::string_view(it->value().data(), it->value().size()));
      if (offer) {
        link.limit = std::min(*offer, kRelayWindow);
        answer +=
            std::string(testing::kStreamWindowHeader) + ": " + std::to_string(link.limit) + "\r\n";
      }
    }
    return answer + "\r\n";
  }

  // A stream the relay has opened on a link; the link forgets it when this goes.
  struct Opened {
    Opened(std::shared_ptr<Link> l, StreamPtr s) : link(std::move(l)), st(std::move(s)) {
      link->streams[st->id] = st;
    }
    ~Opened() { link->streams.erase(st->id); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    std::shared_ptr<Link> link;
    StreamPtr st;
  };

  static asio::awaitable<std::string> readied(const Context& ctx, PoolStream& st) {
    if (!co_await waitUntil(st.wake, ctx, [&] { return st.ready || st.closed; })) {
      co_return "no ready within the time limit";
    }
    co_return st.ready ? std::string() : st.fault;
  }

  // Ends the relay's side, then waits for the connector to end its own.
  static asio::awaitable<std::string> endBoth(const Context& ctx, Link& link, PoolStream& st) {
    link.enqueue(endFrame(st.id));
    if (!co_await waitUntil(st.wake, ctx, [&] { return st.remoteEnd || st.closed; })) {
      co_return "time limit while waiting for the end of the stream";
    }
    co_return st.remoteEnd ? std::string() : st.fault;
  }

  std::string nextID() {
    char tail[33];
    std::snprintf(tail, sizeof tail, "%032llx", static_cast<unsigned long long>(++sequence_));
    return prefix_ + tail;
  }

  static asio::awaitable<std::string> sendTo(const Context& ctx, Link& link, PoolStream& st) {
    auto head = toBytes(st.header);
    Producer p(std::vector<std::byte>(head.begin(), head.end()), st.header.seed, st.header.bytes);
    std::array<std::byte, kChunk> chunk{};
    while (p.left() > 0) {
      if (!co_await waitUntil(st.wake, ctx, [&] { return st.credit > 0 || st.closed; })) {
        co_return "time limit while sending";
      }
      if (st.closed) co_return st.fault;
      const auto room = static_cast<std::size_t>(std::min<std::int64_t>(st.credit, kChunk));
      const auto n = p.fill(std::span(chunk.data(), room));
      st.credit -= static_cast<std::int64_t>(n);
      link.enqueueData(st.id, std::span(chunk.data(), n));
    }
    if (!co_await waitUntil(st.wake, ctx, [&] {
          return st.receipt.size() == sizeof(Receipt) || st.closed || st.remoteEnd;
        })) {
      co_return "time limit while waiting for the device's receipt";
    }
    if (st.closed) co_return st.fault;
    if (st.receipt.size() != sizeof(Receipt)) co_return "device ended without a receipt";
    const auto r = fromBytes<Receipt>(st.receipt);
    if (r.magic != Receipt::kMagic || r.ok != 1 || r.received != st.header.bytes) {
      co_return "device received " + std::to_string(r.received) + " bytes, content " +
          (r.ok == 1 ? "matching" : "not matching");
    }
    co_return co_await endBoth(ctx, link, st);
  }

  static asio::awaitable<std::string> receiveFrom(const Context& ctx, Link& link, PoolStream& st) {
    auto head = toBytes(st.header);
    st.credit -= static_cast<std::int64_t>(head.size());
    link.enqueueData(st.id, head);
    if (!co_await waitUntil(st.wake, ctx,
                            [&] { return st.check.complete() || st.closed || st.remoteEnd; })) {
      co_return "time limit while receiving";
    }
    if (st.closed) co_return st.fault;
    if (!st.check.complete()) {
      co_return "stream ended after " + std::to_string(st.check.received()) + " bytes";
    }
    if (!co_await waitUntil(st.wake, ctx, [&] { return st.remoteEnd || st.closed; })) {
      co_return "time limit while waiting for the end of the stream";
    }
    if (!st.remoteEnd) co_return st.fault;
    link.enqueue(endFrame(st.id));
    // In the relay's log: how far the growth went, for a run that wants to know why.
    if (link.extended()) {
      std::fprintf(stderr, "stream %s: %lld bytes, receive window %lld\n", st.id.c_str(),
                   static_cast<long long>(st.received), static_cast<long long>(st.window));
    }
    co_return "";
  }

  static std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<Link> link_;
  std::string prefix_ = relayPrefix();
  std::uint64_t sequence_ = 0;
  bool extension_ = false;
};

// ---- Plain TCP transfers (the reference paths) ----------------------------------------------

// Connects `s` to a port of 127.0.0.1, where every reference path's far end listens.
asio::awaitable<boost::system::error_code> connectLoopback(tcp::socket& s, std::uint16_t port,
                                                           CancelOn& cancel) {
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       cancel.bind(tuple));
  co_return ec;
}

asio::awaitable<std::string> tcpTransfer(const Context& ctx, std::uint16_t port, Header h) {
  tcp::socket s(ctx.executor());
  CancelOn cancel(ctx);
  if (auto ec = co_await connectLoopback(s, port, cancel)) co_return "connect: " + ec.message();
  std::vector<std::byte> buf(kTcpBuffer);
  auto head = toBytes(h);
  if (h.direction == Direction::toDevice) {
    Producer p(std::vector<std::byte>(head.begin(), head.end()), h.seed, h.bytes);
    while (p.left() > 0) {
      const auto n = p.fill(buf);
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf.data(), n), cancel.bind(tuple));
      if (wec) co_return "send: " + wec.message();
    }
    std::array<std::byte, sizeof(Receipt)> rb{};
    auto [rec, got] = co_await asio::async_read(s, asio::buffer(rb), cancel.bind(tuple));
    if (rec) co_return "receipt: " + rec.message();
    const auto r = fromBytes<Receipt>(rb);
    if (r.magic != Receipt::kMagic || r.ok != 1 || r.received != h.bytes) {
      co_return "device received " + std::to_string(r.received) + " bytes, content " +
          (r.ok == 1 ? "matching" : "not matching");
    }
    co_return "";
  }
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), cancel.bind(tuple));
  if (hec) co_return "send: " + hec.message();
  Checker check(h.seed, h.bytes);
  while (!check.complete()) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), h.bytes - check.received()));
    auto [dec, dn] = co_await s.async_read_some(asio::buffer(buf.data(), want), cancel.bind(tuple));
    if (dec) co_return "after " + std::to_string(check.received()) + " bytes: " + dec.message();
    if (!check.feed(std::span(buf.data(), dn))) co_return "device data did not match";
  }
  co_return "";
}

// Round trips of kRequestSize bytes on one connection; see Relay::roundTrips.
asio::awaitable<std::string> tcpRoundTrips(const Context& ctx, std::uint16_t port, Header h,
                                           std::vector<double>& micros) {
  tcp::socket s(ctx.executor());
  CancelOn cancel(ctx);
  if (auto ec = co_await connectLoopback(s, port, cancel)) co_return "connect: " + ec.message();
  // A request leaves at once, not after the acknowledgement of the one before.
  boost::system::error_code nec;
  s.set_option(tcp::no_delay(true), nec);
  if (nec) co_return "no delay: " + nec.message();
  const auto head = toBytes(h);
  auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), cancel.bind(tuple));
  if (hec) co_return "send: " + hec.message();
  Producer requests({}, h.seed, h.bytes);
  Checker answers(answerSeed(h.seed), h.bytes);
  std::array<std::byte, kRequestSize> request{};
  std::array<std::byte, kRequestSize> answer{};
  while (requests.left() > 0) {
    requests.fill(request);
    const auto sent = Clock::now();
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(request), cancel.bind(tuple));
    if (wec) co_return "send: " + wec.message();
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(answer), cancel.bind(tuple));
    if (rec) co_return "after " + std::to_string(answers.received()) + " bytes: " + rec.message();
    const auto back = Clock::now();
    if (!answers.feed(answer)) co_return "device answer did not match";
    micros.push_back(microseconds(back - sent));
  }
  co_return "";
}

// One connection to the device's banner port: from the start of the connect to the first
// banner byte.
asio::awaitable<std::string> tcpSetUp(const Context& ctx, std::uint16_t port,
                                      std::vector<double>& micros) {
  tcp::socket s(ctx.executor());
  CancelOn cancel(ctx);
  const auto start = Clock::now();
  if (auto ec = co_await connectLoopback(s, port, cancel)) co_return "connect: " + ec.message();
  std::array<std::byte, kBannerSize> banner{};
  std::size_t got = 0;
  Clock::time_point first{};
  while (got < banner.size()) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(banner.data() + got, banner.size() - got), cancel.bind(tuple));
    if (ec) co_return "after " + std::to_string(got) + " banner bytes: " + ec.message();
    if (got == 0) first = Clock::now();
    got += n;
  }
  Checker check(kBannerSeed, kBannerSize);
  if (!check.feed(banner)) co_return "banner did not match";
  micros.push_back(microseconds(first - start));
  co_return "";
}

// ---- Phases and commands ---------------------------------------------------------------------

using Transfer = std::function<asio::awaitable<std::string>(const Context&, int)>;

struct PhaseResult {
  double seconds = 0;
  std::string fault;
};

// Runs `streams` transfers at once; the first failure ends the others.
asio::awaitable<PhaseResult> runPhase(const asio::any_io_executor& ex, int streams,
                                      std::chrono::seconds limit, Transfer transfer) {
  auto ctx = Context::background(ex).withTimeout(limit);
  int left = streams;
  std::string fault;
  asio::steady_timer done(ex, Clock::time_point::max());
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          auto e = co_await transfer(ctx, i);
          if (!e.empty() && fault.empty()) {
            fault = "stream " + std::to_string(i) + ": " + e;
            ctx.cancel();
          }
          if (--left == 0) done.cancel();
        },
        asio::detached);
  }
  while (left > 0) co_await done.async_wait(tuple);
  co_return PhaseResult{std::chrono::duration<double>(Clock::now() - start).count(), fault};
}

struct Command {
  std::string verb;  // "expect", "session", "tcp", "pool", "rtt" or "setup"
  std::string via;   // rtt and setup: "tcp" or "pool"
  std::uint16_t port = 0;
  std::uint64_t count = 0;  // rtt and setup: how many
  int streams = 0;
  Direction direction = Direction::toDevice;
  std::uint64_t bytes = 0;
  std::uint64_t phase = 0;
  int limit = 0;           // seconds
  bool extension = false;  // expect
};

std::optional<Command> parseCommand(const std::string& line) {
  std::istringstream in(line);
  Command c;
  std::string dir;
  in >> c.verb;
  if (c.verb == "expect") {
    std::string mode;
    in >> mode;
    c.extension = mode == "on";
    return in && (mode == "on" || mode == "off") ? std::optional(c) : std::nullopt;
  }
  if (c.verb == "session") {
    in >> c.limit;
    return in && c.limit > 0 ? std::optional(c) : std::nullopt;
  }
  if (c.verb == "rtt" || c.verb == "setup") {
    in >> c.via >> c.port >> c.count >> c.phase >> c.limit;
    const bool known = c.via == "tcp" || c.via == "pool";
    return in && known && c.port != 0 && c.count >= 1 && c.count <= 1000000 && c.limit > 0
               ? std::optional(c)
               : std::nullopt;
  }
  if (c.verb != "tcp" && c.verb != "pool") return std::nullopt;
  in >> c.port >> c.streams >> dir >> c.bytes >> c.phase >> c.limit;
  if (!in || c.streams < 1 || c.streams > 64 || c.limit < 1 || c.port == 0) return std::nullopt;
  if (dir != "to" && dir != "from") return std::nullopt;
  c.direction = dir == "to" ? Direction::toDevice : Direction::fromDevice;
  return c;
}

// "ok MEDIAN P99" in microseconds.
std::string percentiles(const std::vector<double>& micros) {
  char b[96];
  std::snprintf(b, sizeof b, "ok %.1f %.1f", nearestRank(micros, 0.5), nearestRank(micros, 0.99));
  return b;
}

asio::awaitable<std::string> measureRoundTrips(Relay& relay, const Context& ctx, const Command& c) {
  Header h;
  h.direction = Direction::echo;
  h.seed = seedFor(c.phase, 0);
  h.bytes = c.count * kRequestSize;
  std::vector<double> micros;
  micros.reserve(c.count);
  std::string e;
  if (c.via == "tcp") {
    e = co_await tcpRoundTrips(ctx, c.port, h, micros);
  } else {
    e = co_await relay.roundTrips(ctx, c.port, h, micros);
  }
  co_return e.empty() ? percentiles(micros) : "fail " + e;
}

// One set-up after the other, each ended before the next begins.
asio::awaitable<std::string> measureSetUps(Relay& relay, const Context& ctx, const Command& c) {
  std::vector<double> micros;
  micros.reserve(c.count);
  for (std::uint64_t i = 0; i < c.count; ++i) {
    std::string e;
    if (c.via == "tcp") {
      e = co_await tcpSetUp(ctx, c.port, micros);
    } else {
      e = co_await relay.setUp(ctx, c.port, micros);
    }
    if (!e.empty()) co_return "fail set-up " + std::to_string(i) + ": " + e;
  }
  co_return percentiles(micros);
}

asio::awaitable<std::string> execute(Relay& relay, const Command& c) {
  auto ex = co_await asio::this_coro::executor;
  const std::chrono::seconds limit(c.limit);
  if (c.verb == "expect") {
    relay.expect(c.extension);
    co_return "ok";
  }
  if (c.verb == "session") {
    auto e = co_await relay.awaitSession(Context::background(ex).withTimeout(limit));
    co_return e.empty() ? "ok " + std::to_string(relay.agreed()) : "fail " + e;
  }
  if (c.verb == "rtt" || c.verb == "setup") {
    auto ctx = Context::background(ex).withTimeout(limit);
    // GCC 12 mishandles co_await inside a conditional expression, hence the if.
    if (c.verb == "rtt") co_return co_await measureRoundTrips(relay, ctx, c);
    co_return co_await measureSetUps(relay, ctx, c);
  }
  Transfer t = [&](const Context& ctx, int i) -> asio::awaitable<std::string> {
    Header h;
    h.direction = c.direction;
    h.seed = seedFor(c.phase, static_cast<std::uint64_t>(i));
    h.bytes = c.bytes;
    if (c.verb == "tcp") return tcpTransfer(ctx, c.port, h);
    return relay.transfer(ctx, c.port, h);
  };
  auto r = co_await runPhase(ex, c.streams, limit, t);
  if (!r.fault.empty()) co_return "fail " + r.fault;
  co_return "ok " + std::to_string(r.seconds);
}

asio::awaitable<void> commandLoop(asio::io_context& io, Relay& relay) {
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(pending), '\n', tuple);
    if (ec) break;
    std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    auto c = parseCommand(line);
    if (!c) {
      say("fail unknown command: " + line);
      continue;
    }
    const std::string answer = co_await execute(relay, *c);
    say(answer);
  }
  io.stop();
}

}  // namespace

int runRelay(const std::string& tlsDir) {
  asio::io_context io;
  Relay relay(io, tlsDir);
  say("port " + std::to_string(relay.port()));
  asio::co_spawn(io, relay.acceptLoop(), asio::detached);
  asio::co_spawn(io, commandLoop(io, relay), asio::detached);
  io.run();
  return 0;
}

}  // namespace quorvia::bench
