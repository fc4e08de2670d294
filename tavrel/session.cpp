#include "tavrel/session.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <limits>

#include "internal/base/coalescing_socket.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/name_lookup.hpp"
#include "internal/base/trust_store.hpp"
#include "tavrel/datagrams.hpp"

namespace quorvia::tavrel {

using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kConnectorPath = "/v1/connector";

std::int64_t millis(std::int64_t ms) {
  return ms * 1'000'000;
}

// "https://host:port" becomes host and port of "wss://host:port/v1/connector".
struct RelayAddress {
  std::string host;
  std::string port;
};

std::optional<RelayAddress> relayAddress(const std::string& endpoint) {
  if (endpoint.rfind("https", 0) != 0) return std::nullopt;
  const std::string text = "wss" + endpoint.substr(5) + kConnectorPath;
  auto url = boost::urls::parse_uri(text);  // a view into text
  if (!url || url->scheme() != "wss" || url->encoded_host().empty()) return std::nullopt;
  return RelayAddress{std::string(url->encoded_host()),
                      url->has_port() ? std::string(url->port()) : "443"};
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Context& ctx,
                                                             const RelayAddress& addr,
                                                             const RelayRoute& route) {
  if (route) {
    if (auto ep = route(addr.host)) {
      co_return tcp::resolver::results_type::create(*ep, addr.host, addr.port);
    }
  }
  co_return co_await lookupHost(ctx, addr.host, addr.port);
}

// The opening handshake: TCP, TLS verified for the relay's host name, then the upgrade. The
// caller's context bounds all of it; ending it drops whatever is half open.
asio::awaitable<Result<std::unique_ptr<SessionLink>>> dial(const Context& ctx,
                                                           const RelayAddress& addr,
                                                           const std::string& credential,
                                                           std::shared_ptr<asio::ssl::context> tls,
                                                           const Seams& seams) {
  auto link = std::make_unique<SessionLink>(ctx.executor(), std::move(tls), kMaxFrameBytes);
  auto abort = ctx.onDone([&] { link->drop(); });

  auto endpoints = co_await resolve(ctx, addr, seams.route);
  if (!endpoints.ok() || ctx.done()) co_return Error(kPoolDialText);
  auto [cec, ep] = co_await asio::async_connect(link->socket(), endpoints.value, tuple);
  if (cec || ctx.done()) co_return Error(kPoolDialText);
  // Window and role frames are small and answer the peer's data: Nagle's delay would stall
  // every stream's credit loop.
  boost::system::error_code ignored;
  link->socket().set_option(tcp::no_delay(true), ignored);
  if (seams.sendBuffer > 0) {
    link->socket().set_option(tcp::socket::send_buffer_size(seams.sendBuffer), ignored);
  }

  if (!link->tlsHandle() || !tls::expectServer(link->tlsHandle(), addr.host)) {
    co_return Error(kPoolDialText);
  }
  const auto upgrade = co_await link->open(addr.host + ":" + addr.port, kConnectorPath, credential,
                                           seams.streamWindowOffer);
  if (upgrade == SessionLink::Upgrade::redirected) co_return Error(kPoolRedirectText);
  if (upgrade != SessionLink::Upgrade::done || ctx.done()) co_return Error(kPoolDialText);
  co_return link;
}

}  // namespace

Session::Session(Private, Context ctx, std::unique_ptr<SessionLink> link, std::string prefix,
                 Profile profile, AcceptFunc accept, AcceptNetworkFunc acceptNetwork,
                 AcceptEthernetFunc acceptEthernet, const Seams& seams)
    : ctx_(std::move(ctx)),
      timing_(seams.timing),
      clock_(seams.clock),
      link_(std::move(link)),
      streamWindow_(link_->streamWindow()),
      prefix_(std::move(prefix)),
      sequence_(seams.sequenceBase),
      start_(clock_->now()),
      profile_(std::move(profile)),
      accept_(std::move(accept)),
      acceptNetwork_(std::move(acceptNetwork)),
      acceptEthernet_(std::move(acceptEthernet)) {
  // Ending the caller's context ends the session just as Close does.
  dropOnEnd_ = ctx_.onDone([this] { Close(); });
}

Session::~Session() {
  dropOnEnd_.reset();
  releaseStreams();
  if (link_) link_->drop();
}

void Session::Release::operator()(Session* s) const {
  s->Close();
  // The tasks see the close on their next turns. Once the last task and caller have left, the
  // session goes on a later turn of the loop, never from inside one of its own completions.
  s->tasks_.whenIdle(
      [s, ex = s->ctx_.executor()] { asio::post(ex, [owned = std::unique_ptr<Session>(s)] {}); });
}

void Session::releaseStreams() {
  for (auto* stream : std::exchange(liveStreams_, {})) stream->session_ = nullptr;
}

Error Session::dropConnection() {
  return link_ ? link_->drop() : Error();
}

bool Session::Active() {
  return validLocked();
}

Error Session::Close() {
  if (closed_) return {};
  closed_ = true;
  generation_ = 0;
  abortStreamsLocked();
  // A stream's later operations fail at once; those already inside keep the session's ticket.
  releaseStreams();
  ctx_.cancel();
  return dropConnection();
}

asio::awaitable<Error> Session::Shutdown(const Context& ctx) {
  Close();
  co_return co_await tasks_.join(ctx);
}

void Session::queueArrival(std::shared_ptr<Stream> stream) {
  if (std::exchange(stream->arrivalQueued_, true)) return;
  arrivals_.push_back(std::move(stream));
}

void Session::announceArrivals() {
  for (auto& stream : std::exchange(arrivals_, {})) {
    stream->arrivalQueued_ = false;
    stream->arrived_.notifyAll();
  }
}

void Session::abortStreamsLocked() {
  for (auto& [id, stream] : streams_) {
    stream->receive_.release(receiveBudget_);
    stream->abort();
  }
  std::exchange(streams_, {});
  std::exchange(arrivals_, {});
}

std::shared_ptr<Stream> Session::registerLocked(std::string id) {
  auto stream = newStream(*this, id);
  streams_.emplace(std::move(id), stream);
  return stream;
}

void Session::unregisterLocked(const Stream& stream) {
  auto it = streams_.find(stream.id());
  if (it == streams_.end() || it->second.get() != &stream) return;
  it->second->receive_.release(receiveBudget_);
  streams_.erase(it);
}

void Session::fenceLocked() {
  abortStreamsLocked();
}

bool Session::validLocked() {
  const Instant t = clock_->now();
  const std::int64_t w = t.wall;
  bool ok = [&] {
    if (closed_ || generation_ < 1) return false;
    if (w < lastWall_) return false;
    auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(t.mono - start_.mono).count();
    auto wall = w - start_.wall;
    if (mono - wall >= 1'000'000'000 || wall - mono >= 1'000'000'000) return false;
    if (t.mono >= deadline_) return false;
    if (w >= wallDeadline_) return false;
    return profile_.ValidUntil > static_cast<double>(w / 1'000'000'000);
  }();
  lastWall_ = w;
  return ok;
}

asio::awaitable<Error> Session::send(const FrameObject& f) {
  co_return co_await sendText(encodeFrame(f));
}

asio::awaitable<Error> Session::sendText(Result<std::string> text) {
  if (auto e = co_await waitForRoom()) co_return e;
  co_return queue(std::move(text));
}

asio::awaitable<Error> Session::waitForRoom() {
  if (outboxBytes() < kOutboxRoom && !ctx_.done() && !writeFailed_) co_return Error();
  Parking wait(ctx_, Clock::time_point::max());
  auto onRoom = wait.watch(outboxRoom_);
  for (;;) {
    if (ctx_.done() || writeFailed_) co_return errClosed;
    if (outboxBytes() < kOutboxRoom) co_return Error();
    co_await wait.park();
  }
}

template <class Writer>
Error Session::enqueueWith(websocket::Opcode op, std::size_t size, Writer&& write) {
  if (ctx_.done() || writeFailed_ || closing_) return errClosed;
  if (!link_->frame(op, size, std::forward<Writer>(write))) return failWrite();
  closing_ = op == websocket::Opcode::close;
  queuedBytes_ += size;
  if (!writeStarted_) writeNext();
  return {};
}

Error Session::enqueue(websocket::Opcode op, std::string_view payload) {
  return enqueueWith(op, payload.size(), [&](char* out, std::uint32_t mask) {
    websocket::copyMasked(out, payload, mask);
  });
}

Error Session::queue(Result<std::string> text) {
  if (!text.ok()) return errClosed;
  return enqueue(websocket::Opcode::text, text.value);
}

Error Session::queueData(std::string_view id, std::string_view chunk) {
  // An identifier that needs escaping goes through the generic encoder.
  if (!validStreamID(id)) return queue(encodeFrame(dataFrame(id, chunk)));
  const std::size_t size = dataFrameSize(id, chunk.size());
  if (size > kMaxFrameBytes) return errClosed;
  return enqueueWith(websocket::Opcode::text, size,
                     [&](char* out, std::uint32_t mask) { writeDataFrame(out, id, chunk, mask); });
}

asio::awaitable<Error> Session::pong(std::string payload) {
  if (auto e = co_await waitForRoom()) co_return e;
  co_return enqueue(websocket::Opcode::pong, payload);
}

asio::awaitable<void> Session::closeWith(std::uint16_t code) {
  // A close without a code is answered without one.
  std::string payload = code == websocket::kNoCode ? "" : websocket::closePayload(code);
  if (enqueue(websocket::Opcode::close, payload)) co_return;
  // A relay that takes nothing more is not waited for longer than an opening handshake.
  asio::steady_timer limit(ctx_.executor(), timing_.handshake);
  limit.async_wait([this, in = enter()](boost::system::error_code ec) {
    if (!ec) dropConnection();
  });
  co_await transport().async_drain(tuple);
  limit.cancel();
}

// Everything queued while the last batch was on its way leaves as the next batch: the credit
// frames of a burst are encrypted and sent together. The session stays alive until the
// transport has taken the batch.
void Session::writeNext() {
  if (!link_->hasBatch() || ctx_.done() || writeFailed_) return;
  // The watchdog, which runs from before the session's first write, holds the write to its
  // limit (see writeOverdue). Writes into the transport's queue complete at once, so the limit
  // only runs out when the relay stops taking bytes.
  writeStarted_ = Clock::now();
  inFlightBytes_ = std::exchange(queuedBytes_, 0);
  link_->send([this, in = enter()](boost::system::error_code ec) { written(ec); });
}

void Session::written(boost::system::error_code ec) {
  writeStarted_.reset();
  inFlightBytes_ = 0;
  if (ec) {
    writeFailed_ = true;
    dropConnection();
  }
  if (outboxBytes() < kOutboxRoom || writeFailed_) outboxRoom_.notifyAll();
  writeNext();
}

Error Session::failWrite() {
  // The link dropped its batch: what it held can no longer leave in order.
  writeFailed_ = true;
  queuedBytes_ = 0;
  asio::post(ctx_.executor(), [this, in = enter()] {
    dropConnection();
    outboxRoom_.notifyAll();
  });
  return errClosed;
}

bool Session::writeOverdue() const {
  return writeStarted_ && Clock::now() - *writeStarted_ >= timing_.write;
}

CoalescingSocket& Session::transport() {
  return link_->transport();
}

asio::awaitable<Error> Session::heartbeat() {
  // Nonces from a weak source would be guessable: without randomness the session ends.
  auto nonce = randomHex(32);
  if (!nonce.ok()) co_return nonce.err;
  pending_ = std::move(nonce.value);
  sent_ = clock_->now();
  heartbeatSent_ = Clock::now();
  if (auto e = co_await send(heartbeatFrame(pending_))) co_return e;

  Parking wait(ctx_, Clock::now() + timing_.roleAnswer);
  auto onRole = wait.watch(role_.notifier());
  for (;;) {
    if (role_.take()) co_return Error();
    if (ctx_.done()) co_return errClosed;
    if (!co_await wait.park()) co_return errClosed;
  }
}

asio::awaitable<void> Session::maintain() {
  const auto period = timing_.heartbeat;
  auto next = Clock::now() + period;
  asio::steady_timer ticker(ctx_.executor());
  auto stop = ctx_.onDone([&ticker] { ticker.cancel(); });
  while (!ctx_.done()) {
    if (Clock::now() < next) {
      ticker.expires_at(next);
      co_await ticker.async_wait(tuple);
      continue;
    }
    if (co_await heartbeat()) break;
    // Ticks missed while a heartbeat waited collapse into one, which runs at once.
    next += period;
    if (auto late = Clock::now() - next; late >= Clock::duration::zero()) {
      next += (late / period) * period;
    }
  }
  stop.reset();
  Close();
}

asio::awaitable<void> Session::watchdog() {
  asio::steady_timer tick(ctx_.executor());
  auto stop = ctx_.onDone([&tick] { tick.cancel(); });
  while (!ctx_.done()) {
    tick.expires_after(timing_.watchdog);
    co_await tick.async_wait(tuple);
    if (ctx_.done()) break;
    // A write that outlasts its limit drops the connection; the read task then ends the
    // session (before the first role answer, the connect fails with it). Checked here rather
    // than by a timer per message, which would cost every write.
    if (writeOverdue()) dropConnection();
    // Before the first role answer there is no grant to lapse.
    const std::int64_t generation = generation_;
    if (!validLocked() && generation >= 1) {
      Close();
      break;
    }
  }
}

bool Session::applyRoleLocked(const frame& f) {
  if (pending_.empty() || f.Nonce != pending_) return false;
  if (f.Heartbeat != kHeartbeatMs) return false;
  if (f.TTL < 0 || f.TTL > kMaxTTLMs) return false;
  if (f.Generation < 0) return false;
  if (f.Role == "standby") {
    if (f.Generation != 0 || f.TTL != 0) return false;
  } else if (f.Role == "active") {
    if (f.Generation < 1 || f.TTL <= kGrantMarginMs) return false;
  } else {
    return false;
  }
  if (f.Generation != generation_) fenceLocked();
  generation_ = f.Generation;
  deadline_ = sent_.mono + std::chrono::milliseconds(f.TTL - kGrantMarginMs);
  wallDeadline_ = sent_.wall + millis(f.TTL) - millis(kGrantMarginMs);
  pending_.clear();
  roundTrip_ = std::min(roundTrip_, Clock::now() - heartbeatSent_);
  role_.raise();
  return true;
}

bool Session::admitOpenLocked(const frame& f) {
  const auto head = std::string_view(f.ID).substr(0, 32);
  const auto tail = std::string_view(f.ID).substr(32);
  if (!validLocked() || head == prefix_) return false;
  if (!remotePrefix_.empty() && head != remotePrefix_) return false;
  if (!remoteSequence_.empty() && tail <= remoteSequence_) return false;
  remotePrefix_ = head;
  remoteSequence_ = tail;
  return true;
}

asio::awaitable<bool> Session::dispatch(const frame& f) {
  if (f.Type != "open") co_return co_await deliver(f);
  if (!admitOpenLocked(f)) co_return false;
  if (streams_.size() < kMaxStreams) {
    auto stream = registerLocked(f.ID);
    tasks_.spawn(ctx_.executor(), acceptStream(std::move(stream), f));
    co_return true;
  }
  // Past the limit the open is refused; a refusal that cannot be sent ends the session.
  co_return !co_await send(closeFrame(f.ID));
}

asio::awaitable<bool> Session::deliver(const frame& f) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) co_return true;
  auto stream = it->second;
  if (!Active()) co_return false;
  if (stream->receive(f)) co_return false;
  if (f.Type == "close") unregisterLocked(*stream);
  co_return true;
}

bool Session::deliverData(const DataFrameView& f) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) return true;
  if (!Active()) return false;
  return !it->second->receiveData(f.Data);
}

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
// The fixed window: what one relay burst can be at most without the negotiated window; under a
// grown window the burst goes on in pieces of this size.
constexpr std::size_t kDownBuffer = static_cast<std::size_t>(kStreamWindow);

// Connection to stream, until the connection's end of input, which becomes the stream's "end".
asio::awaitable<void> copyUp(std::shared_ptr<Stream> stream, Conn& conn) {
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (n.err.eof()) {
      co_await stream->CloseWrite();
      break;
    }
    bool failed = !n.ok();
    if (!failed) failed = !(co_await stream->Write(std::span(buf).first(n.value))).ok();
    if (failed) {
      co_await stream->close();
      conn.Close();
      break;
    }
  }
}

// Stream to connection, until the relay's "end", which half-closes the connection. Chunks that
// are already queued join one write, so a burst from the relay costs one write, not one each.
asio::awaitable<void> copyDown(std::shared_ptr<Stream> stream, Conn& conn) {
  std::vector<std::byte> buf(kDownBuffer);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (n.err.eof()) {
      if (auto* half = asHalfCloser(conn)) co_await half->CloseWrite();
      break;
    }
    std::size_t filled = n.value;
    while (n.ok() && filled < buf.size() && stream->dataQueued()) {
      n = co_await stream->Read(std::span(buf).subspan(filled));
      filled += n.value;
    }
    bool failed = !n.ok();
    if (!failed) failed = !(co_await conn.Write(std::span(buf).first(filled))).ok();
    if (failed) {
      co_await stream->close();
      conn.Close();
      break;
    }
  }
}

bool listed(const List<std::string>& services, const std::string& service) {
  return std::find(services.items.begin(), services.items.end(), service) != services.items.end();
}

std::string sequenceText(std::uint64_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Session::reachTarget(const frame& f) {
  auto dialCtx = ctx_.withTimeout(timing_.acceptDial);
  Result<ConnPtr> r = errClosed;
  if (!f.Ethernet.empty() && f.Ethernet == profile_.Site && profile_.Policy.Ethernet &&
      acceptEthernet_) {
    r = co_await acceptEthernet_(dialCtx);
  } else if (!f.Address.empty() && acceptNetwork_ && (f.Protocol == "tcp" || f.Protocol == "udp")) {
    r = co_await acceptNetwork_(dialCtx, f.Address, f.Port, f.Protocol);
    if (r.ok() && r.value && f.Protocol == "udp") r.value = FrameDatagrams(std::move(r.value));
  } else if (accept_) {
    if (validIdentifier(f.Target)) r = co_await accept_(dialCtx, f.Target, f.Port);
  }
  dialCtx.cancel();
  if (r.ok() && !r.value) r = errClosed;
  co_return r;
}

asio::awaitable<void> Session::acceptStream(std::shared_ptr<Stream> stream, frame f) {
  if (!Active() || (f.Ethernet.empty() && (f.Port < 1 || f.Port > 65535))) {
    co_await stream->close();
    co_return;
  }
  auto reached = co_await reachTarget(f);
  // The relay may have closed the stream while its target was dialled (or the session may
  // have aborted it): the connection then goes at once, and the relay gets no "ready".
  if (!reached.ok() || !Active() || stream->closedNow()) {
    if (reached.value) reached.value->Close();
    co_await stream->close();
    co_return;
  }
  const ConnPtr conn = std::move(reached.value);
  stream->accepted_ = true;
  // The same holds while the "ready" waits for room in the outbox.
  Error err = co_await waitForRoom();
  if (!err && !stream->closedNow()) err = queue(encodeFrame(readyFrame(stream->id())));
  if (err || stream->closedNow()) {
    conn->Close();
    co_await stream->close();
    co_return;
  }

  // The copies borrow the connection this task owns; it ends only after it has joined them.
  auto copies = TaskGroup::nestedIn(tasks_);
  copies.spawn(ctx_.executor(), copyUp(stream, *conn));
  copies.spawn(ctx_.executor(), copyDown(stream, *conn));
  {
    Parking wait(ctx_, Clock::time_point::max());
    auto onCopied = wait.watch(copies.ended());
    auto onDone = wait.watch(stream->done_.notifier());
    while (copies.size() > 0 && !stream->done_.fired() && !ctx_.done()) co_await wait.park();
  }
  if (copies.size() > 0) {
    conn->Close();
    if (ctx_.done()) co_await stream->close();
  }
  co_await copies.join(Context::background(ctx_.executor()));
  co_await stream->close();
  conn->Close();
}

asio::awaitable<Result<ConnPtr>> Session::Open(const Context& ctx, std::string service) {
  const auto in = enter();
  if ((service != "web" && service != "mqtt") || !listed(profile_.Policy.Services, service)) {
    co_return errClosed;
  }
  if (!validLocked() || streams_.size() >= kMaxStreams) co_return errClosed;
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) co_return errClosed;
  ++sequence_;
  auto stream = registerLocked(prefix_ + sequenceText(sequence_));

  if (auto e = co_await send(openFrame(stream->id(), service))) {
    co_await stream->close();
    co_return e;
  }
  bool ready = false;
  {
    Parking wait(ctx, Clock::now() + timing_.openReady);
    auto onSession = wait.watch(ctx_);
    auto onReady = wait.watch(stream->ready_.notifier());
    auto onDone = wait.watch(stream->done_.notifier());
    for (;;) {
      if (stream->ready_.take()) {
        ready = true;
        break;
      }
      if (ctx.done() || ctx_.done() || stream->done_.fired() || !co_await wait.park()) break;
    }
  }
  if (ready && stream->accepted_ && !stream->closed_ && Active()) {
    co_return ConnPtr(std::make_unique<openedStream>(std::move(stream)));
  }
  co_await stream->close();
  co_return errClosed;
}

asio::awaitable<void> Session::readLoop() {
  using Kind = websocket::Incoming::Kind;
  for (;;) {
    const auto in = co_await link_->read();
    if (in.kind == Kind::ping) {
      if (co_await pong(std::string(in.payload))) break;
      continue;
    }
    // A relay's close is answered in kind, a breach of the framing with the code it calls for;
    // a failed connection has no code and nothing to answer.
    if (in.kind == Kind::close || (in.kind == Kind::error && in.code != 0)) {
      relayBrokeRules_ = in.kind == Kind::error;
      co_await closeWith(in.code);
      break;
    }
    // A failed connection is no breach, a binary message is.
    if (in.kind != Kind::text) {
      relayBrokeRules_ = in.kind == Kind::binary;
      break;
    }
    // Chunks, nearly all of the traffic, are taken from the message where they lie.
    if (auto data = parseFlatDataFrame(in.payload)) {
      relayBrokeRules_ = !validStreamID(data->ID);
      if (relayBrokeRules_) break;
      if (!deliverData(*data)) {
        relayBrokeRules_ = !closed_ && !writeFailed_;
        break;
      }
      continue;
    }
    auto f = parseFrame(in.payload);
    if (!f.ok()) {
      relayBrokeRules_ = true;
      break;
    }
    if (f.value.Type == "role") {
      relayBrokeRules_ = !applyRoleLocked(f.value);
      if (relayBrokeRules_) break;
      continue;
    }
    if (!validStreamID(f.value.ID)) {
      relayBrokeRules_ = true;
      break;
    }
    // Only chunks and ends wait for the burst to be read; anything else may wait on the
    // network in dispatch.
    if (f.value.Type != "data" && f.value.Type != "end") announceArrivals();
    if (!co_await dispatch(f.value)) {
      // Unless the session was closed or its connection failed meanwhile.
      relayBrokeRules_ = !closed_ && !writeFailed_;
      break;
    }
  }
  Close();
}

asio::awaitable<Result<SessionPtr>> connect(const Context& ctx, std::string installation,
                                            std::string credential, AcceptFunc accept,
                                            AcceptNetworkFunc acceptNetwork,
                                            AcceptEthernetFunc acceptEthernet, Profile profile,
                                            Seams seams) {
  if (auto e = profile.Validate(installation)) co_return e;
  if (!validStreamID(credential)) co_return errClosed;
  // Stream identifiers from a weak source would be guessable; there is no safe fallback.
  auto prefix = randomHex(16);
  if (!prefix.ok()) co_return prefix.err;
  auto sessionCtx = ctx.withCancel();
  auto addr = relayAddress(profile.Endpoint);
  if (!addr) {
    sessionCtx.cancel();
    co_return Error(kPoolDialText);
  }
  // A trust store that cannot be loaded is reported as it is: no relay could be verified.
  auto tlsContext = tls::clientContext();
  if (!tlsContext.ok()) {
    sessionCtx.cancel();
    co_return tlsContext.err;
  }
  auto sock = co_await dial(sessionCtx.withTimeout(seams.timing.handshake), *addr, credential,
                            std::move(tlsContext.value), seams);
  if (!sock.ok()) {
    sessionCtx.cancel();
    co_return Error(kPoolDialText);
  }
  const bool ethernet = profile.Policy.Ethernet.has_value() && acceptEthernet != nullptr;
  SessionPtr s(new Session(Session::Private{}, sessionCtx, std::move(sock.value),
                           std::move(prefix.value), std::move(profile), std::move(accept),
                           std::move(acceptNetwork), std::move(acceptEthernet), seams));
  // The transport is the session's own, so the hook cannot outlive it.
  s->transport().onReadWait([session = s.get()] { session->announceArrivals(); });
  // The watchdog runs before the first write, so the write limit holds for the hello, the first
  // heartbeat and the pongs that answer the relay's pings before its first role answer too.
  s->tasks_.spawn(ctx.executor(), s->watchdog());
  if (auto e = co_await s->send(helloFrame(s->profile_, ethernet))) {
    s->Close();
    co_return e;
  }
  s->tasks_.spawn(ctx.executor(), s->readLoop());
  if (auto e = co_await s->heartbeat()) {
    s->Close();
    co_return e;
  }
  s->tasks_.spawn(ctx.executor(), s->maintain());
  co_return s;
}

asio::awaitable<Result<SessionPtr>> ConnectEthernet(const Context& ctx, std::string installation,
                                                    std::string credential, AcceptEthernetFunc open,
                                                    Profile profile, Seams seams) {
  if (!profile.Policy.Ethernet || !open) co_return errClosed;
  co_return co_await connect(ctx, std::move(installation), std::move(credential), nullptr, nullptr,
                             std::move(open), std::move(profile), std::move(seams));
}

// Not coroutines: the production seams are a named local that the coroutine's own copy is
// made from, never a temporary.
asio::awaitable<Result<SessionPtr>> connect(const Context& ctx, std::string installation,
                                            std::string credential, AcceptFunc accept,
                                            AcceptNetworkFunc acceptNetwork,
                                            AcceptEthernetFunc acceptEthernet, Profile profile) {
  Seams production;
  return connect(ctx, std::move(installation), std::move(credential), std::move(accept),
                 std::move(acceptNetwork), std::move(acceptEthernet), std::move(profile),
                 std::move(production));
}

asio::awaitable<Result<SessionPtr>> ConnectEthernet(const Context& ctx, std::string installation,
                                                    std::string credential, AcceptEthernetFunc open,
                                                    Profile profile) {
  Seams production;
  return ConnectEthernet(ctx, std::move(installation), std::move(credential), std::move(open),
                         std::move(profile), std::move(production));
}

namespace testing {

CoalescingSocket& transport(Session& s) {
  return s.transport();
}

}  // namespace testing
}  // namespace quorvia::tavrel
