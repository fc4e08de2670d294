/*
 * Moves bytes between the relay's frames and the coroutines that use one stream. Incoming frames
 * go through receive(), which queues decoded chunks in reads_, adds to credit_ or marks the stream
 * ended or closed. Read drains the queue and returns credit to the relay, while Write spends
 * credit_ and passes chunks to the session. Read, Write and CloseWrite test the flags again after
 * waiting, since a frame or a close may have been handled meanwhile. Firing done_ ends the waits
 * of both directions.
 */
#include "tavrel/session_stream.hpp"

#include <algorithm>
#include <cstring>

#include "internal/base/encoding.hpp"
#include "tavrel/session.hpp"

namespace quorvia::tavrel {

Stream::Stream(Session& session, std::string id)
    : session_(&session),
      id_(std::move(id)),
      creditLimit_(session.streamWindow_),
      receive_(session.streamWindow_) {
  session.liveStreams_.insert(this);
}

Stream::~Stream() {
  if (session_) session_->liveStreams_.erase(this);
}

std::shared_ptr<Stream> newStream(Session& session, std::string id) {
  return std::make_shared<Stream>(session, std::move(id));
}

openedStream::~openedStream() {
  // A destructor cannot suspend, so this takes the variant that only queues the frame.
  if (!closed_) s_->Close();
}

Error Stream::receive(const frame& f) {
  if (closed_) return {};
  if (f.Type == "end") {
    if (remoteEOF_ || reads_.size() >= receive_.queueCapacity()) return errClosed;
    remoteEOF_ = true;
    reads_.emplace_back();
    session_->queueArrival(shared_from_this());
    return {};
  }
  if (f.Type == "data") return receiveData(f.Data);
  if (f.Type == "close") {
    // Unlike "end", this does not let the reader drain: Read tests closed_ before it looks at
    // reads_, so queued chunks are no longer delivered.
    closed_ = true;
    done_.fire();
    return {};
  }
  if (f.Type == "ready") {
    if (accepted_) return errClosed;
    accepted_ = true;
    ready_.raise();
    return {};
  }
  if (f.Type == "window") {
    // Comparing with the remaining room avoids overflowing a sum. With a limit of 65536 and 60000
    // in hand, a grant of 5536 passes and 5537 is refused.
    if (f.Credit <= 0 || f.Credit > creditLimit_ - credit_) return errClosed;
    credit_ += f.Credit;
    changed_.raise();
    return {};
  }
  return errClosed;
}

Error Stream::receiveData(std::string_view base64) {
  if (closed_) return {};
  auto chunk = base64Decode(base64);
  // An empty chunk must be refused here, because an empty string in reads_ means the end of the
  // stream.
  if (!chunk.ok() || chunk.value.empty() || chunk.value.size() > kMaxChunk) return errClosed;
  const auto n = static_cast<std::int64_t>(chunk.value.size());
  // arrived() comes last because it deducts credit, which a frame refused for another reason must
  // not do.
  if (!accepted_ || remoteEOF_ || reads_.size() >= receive_.queueCapacity() ||
      !receive_.arrived(n)) {
    return errClosed;
  }
  reads_.push_back(std::move(chunk.value));
  session_->queueArrival(shared_from_this());
  return {};
}

void Stream::abort() {
  if (closed_) return;
  closed_ = true;
  done_.fire();
}

asio::awaitable<Result<std::size_t>> Stream::Read(std::span<std::byte> p) {
  auto self = shared_from_this();
  if (!session_) co_return errClosed;
  Session& s = *session_;
  const auto in = s.enter();
  auto held = co_await readMu_.lock(s.ctx_);
  if (!held.ok()) co_return errClosed;
  if (closed_) co_return errClosed;
  if (p.empty()) co_return std::size_t{0};
  if (!s.Active()) co_return errClosed;

  if (bufferPos_ >= buffer_.size()) {
    Parking wait(s.ctx_, Clock::time_point::max());
    auto onDone = wait.watch(done_.notifier());
    auto onChunk = wait.watch(arrived_);
    for (;;) {
      if (s.ctx_.done() || done_.fired()) co_return errClosed;
      if (!reads_.empty()) break;
      co_await wait.park();
    }
    // The end marker stays queued, so every later Read ends the same way.
    if (reads_.front().empty()) co_return errEOF;
    buffer_ = std::move(reads_.front());
    bufferPos_ = 0;
    reads_.pop_front();
  }
  if (!s.Active() || closed_) co_return errClosed;

  // A Read never joins chunks: 8192 buffered bytes and room for 5000 give 5000 now and 3192 next
  // time.
  const std::size_t n = std::min(buffer_.size() - bufferPos_, p.size());
  std::memcpy(p.data(), buffer_.data() + bufferPos_, n);
  bufferPos_ += n;
  if (const auto credit = creditFor(s, n); credit > 0) {
    if (auto e = co_await s.send(windowFrame(id_, credit))) co_return Result<std::size_t>(0, e);
  }
  co_return n;
}

std::int64_t Stream::creditFor(Session& s, std::size_t n) {
  // The caller has already advanced bufferPos_, so the read that empties the last chunk counts as
  // caught up.
  return receive_.consumed(static_cast<std::int64_t>(n), !dataQueued(), Clock::now(),
                           std::max(s.roundTrip_, s.timing_.windowRoundTrip), s.receiveBudget_);
}

asio::awaitable<Result<std::size_t>> Stream::Write(std::span<const std::byte> p) {
  auto self = shared_from_this();
  if (p.empty()) co_return std::size_t{0};
  if (!session_) co_return Result<std::size_t>(0, errClosed);
  Session& s = *session_;
  const auto in = s.enter();
  // Held for the whole call, so concurrent Writes do not interleave and CloseWrite cannot put
  // "end" between two chunks.
  auto held = co_await writeMu_.lock(s.ctx_);
  if (!held.ok()) co_return Result<std::size_t>(0, errClosed);

  std::size_t written = 0;
  while (written < p.size()) {
    if (auto e = co_await s.waitForRoom()) co_return Result<std::size_t>(written, e);
    if (!s.Active() || closed_ || localEOF_) co_return Result<std::size_t>(written, errClosed);
    // With 10000 bytes of credit and 20000 to write, the rounds send 8192 and 1808, then wait for
    // a "window" frame.
    const auto a = static_cast<std::size_t>(
        std::min<std::int64_t>({credit_, static_cast<std::int64_t>(kMaxChunk),
                                static_cast<std::int64_t>(p.size() - written)}));
    if (a > 0) {
      credit_ -= static_cast<std::int64_t>(a);
      const std::string_view chunk(reinterpret_cast<const char*>(p.data() + written), a);
      if (auto e = s.queueData(id_, chunk)) co_return Result<std::size_t>(written, e);
      written += a;
      continue;
    }
    Parking wait(s.ctx_, Clock::now() + s.timing_.creditWait);
    auto onChange = wait.watch(changed_.notifier());
    auto onDone = wait.watch(done_.notifier());
    for (;;) {
      if (changed_.take()) break;
      if (s.ctx_.done() || done_.fired() || !co_await wait.park()) {
        co_return Result<std::size_t>(written, errClosed);
      }
    }
  }
  co_return written;
}

asio::awaitable<Error> Stream::CloseWrite() {
  auto self = shared_from_this();
  if (localEOF_ || closed_) co_return Error();
  if (!session_) co_return errClosed;
  Session& s = *session_;
  const auto in = s.enter();
  auto held = co_await writeMu_.lock(s.ctx_);
  // Another CloseWrite may have finished during the wait, which counts as success even if the lock
  // failed.
  if (localEOF_ || closed_) co_return Error();
  if (!held.ok()) co_return errClosed;
  // Set before the send can suspend, so a close meanwhile already counts this direction as ended.
  localEOF_ = true;
  co_return co_await s.send(endFrame(id_));
}

bool Stream::closeLocally() {
  if (session_) session_->unregisterLocked(*this);
  if (localEOF_ && remoteEOF_) return false;
  abort();
  return true;
}

asio::awaitable<Error> Stream::close() {
  auto self = shared_from_this();
  if (!closeLocally()) co_return Error();
  if (!session_) co_return errClosed;
  Session& s = *session_;
  const auto in = s.enter();
  co_return co_await s.send(closeFrame(id_));
}

Error Stream::Close() {
  if (!closeLocally()) return {};
  if (!session_) return errClosed;
  return session_->queue(encodeFrame(closeFrame(id_)));
}

}  // namespace quorvia::tavrel
