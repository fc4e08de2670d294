/*
 * Collects written bytes in one buffer and sends them in batches, one send at a time. A write
 * appends to `queued` and posts a flush; the flush swaps `queued` into `sending`, and each
 * finished send starts the next batch itself. Writes that find the queue full are parked until a
 * send makes room. The first failure sticks in `writeError` and ends queued, parked and
 * drain-waiting work alike. Posted handlers share ownership of the state, so it outlives the
 * socket object.
 */
#include "internal/base/coalescing_socket.hpp"

namespace quorvia {

namespace {

// Completions one handler runs before it lets the event loop serve others.
constexpr int kReadyPerTurn = 64;

}  // namespace

CoalescingSocket::CoalescingSocket(const executor_type& ex)
    : s_(std::make_shared<State>(next_layer_type(ex))) {}

CoalescingSocket::CoalescingSocket(next_layer_type sock)
    : s_(std::make_shared<State>(std::move(sock))) {}

CoalescingSocket::~CoalescingSocket() {
  // A moved-from socket has no state left to close.
  if (!s_) return;
  error_code ignored;
  s_->sock.close(ignored);
}

std::size_t CoalescingSocket::State::append(asio::const_buffer b) {
  const auto* p = static_cast<const char*>(b.data());
  queued.insert(queued.end(), p, p + b.size());
  return b.size();
}

std::size_t CoalescingSocket::State::take(std::vector<char>& bytes) {
  const std::size_t n = bytes.size();
  if (queued.empty()) {
    std::swap(queued, bytes);
  } else {
    // Earlier bytes must leave first, so these are copied behind them and the caller's vector
    // keeps its contents.
    append(asio::buffer(bytes));
  }
  scheduleFlush();
  return n;
}

CoalescingSocket::error_code CoalescingSocket::State::writeBlocked() const {
  if (writeError) return writeError;
  if (!sock.is_open()) return asio::error::bad_descriptor;
  return {};
}

void CoalescingSocket::State::park(std::vector<asio::const_buffer> bufs, WriteHandler h) {
  // Only the buffer descriptors are kept: the caller's memory must stay valid until the handler
  // runs.
  parked.push_back(Parked{std::move(bufs), std::move(h)});
}

void CoalescingSocket::State::scheduleFlush() {
  // A send in progress needs no flush, as its completion calls startSend.
  if (flushPosted || sendingNow) return;
  flushPosted = true;
  asio::post(sock.get_executor(), [self = shared_from_this()] { self->flushTurn(); });
}

void CoalescingSocket::State::flushTurn() {
  flushPosted = false;
  if (writeError) return;
  startSend();
  // After a write of zero bytes no send starts, so no completion would wake the drain waiters.
  if (drained()) notifyDrained(writeBlocked());
}

void CoalescingSocket::State::startSend() {
  if (sendingNow || queued.empty() || writeError) return;
  if (!sock.is_open()) return failWrites(asio::error::bad_descriptor);
  // The running send needs stable memory, while new writes may reallocate `queued`.
  std::swap(queued, sending);
  queued.clear();
  sent = 0;
  sendingNow = true;
  sendMore();
}

void CoalescingSocket::State::sendMore() {
  ++sends;
  sock.async_write_some(asio::buffer(sending.data() + sent, sending.size() - sent),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          if (ec) return self->failWrites(ec);
                          self->sent += n;
                          // After a partial send, say 60 of 100 bytes, the next call offers the
                          // remaining 40.
                          if (self->sent < self->sending.size()) return self->sendMore();
                          self->sending.clear();
                          self->sent = 0;
                          self->sendingNow = false;
                          // Runs before startSend so that released bytes join the next batch.
                          self->releaseParked();
                          // Bytes queued while this send was on its way go at once.
                          self->startSend();
                          if (self->drained()) self->notifyDrained(self->writeBlocked());
                        });
}

void CoalescingSocket::State::failWrites(error_code ec) {
  writeError = ec;
  sendingNow = false;
  queued.clear();
  sending.clear();
  for (auto& p : std::exchange(parked, {})) later(std::move(p.handler), ec, std::size_t{0});
  notifyDrained(ec);
}

void CoalescingSocket::State::notifyDrained(error_code ec) {
  for (auto& h : std::exchange(drainWaiters, {})) later(std::move(h), ec);
}

void CoalescingSocket::State::whenDrained(DrainHandler h) {
  // A closed socket reports so even when its last bytes left before the close.
  if (auto ec = writeBlocked(); ec || drained()) return later(std::move(h), ec);
  drainWaiters.push_back(std::move(h));
}

void CoalescingSocket::State::releaseParked() {
  // The limit is checked before each write, not after: with 200 KiB queued, a parked 100 KiB write
  // still enters, and the next one waits.
  while (!parked.empty() && !full()) {
    Parked p = std::move(parked.front());
    parked.pop_front();
    std::size_t n = 0;
    for (const auto& b : p.buffers) n += append(b);
    later(std::move(p.handler), error_code(), n);
  }
}

void CoalescingSocket::State::scheduleReady() {
  // A running loop picks up new entries itself, or reposts at its end.
  if (readyRunning || readyPosted) return;
  readyPosted = true;
  asio::post(sock.get_executor(), [self = shared_from_this()] { self->runReady(); });
}

void CoalescingSocket::State::runReady() {
  readyPosted = false;
  readyRunning = true;
  for (int i = 0; i < kReadyPerTurn && !ready.empty(); ++i) {
    // Taken out first, because the handler may append to `ready`.
    Ready r = std::move(ready.front());
    ready.pop_front();
    auto ex = asio::get_associated_executor(r.handler, sock.get_executor());
    asio::dispatch(ex, asio::append(std::move(r.handler), r.ec, r.n));
  }
  readyRunning = false;
  if (!ready.empty()) scheduleReady();
}

}  // namespace quorvia
