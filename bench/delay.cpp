// The emulated link: a TCP forwarder on loopback that holds every chunk it reads for half the
// round trip before it writes it on, optionally at a limited rate. This kernel has no netem, so
// the delay lives in user space, in a process of its own so that its CPU is nobody else's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/roles.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::bench {

namespace {

using LinkClock = std::chrono::steady_clock;

// What one direction holds between reading and writing; the reader waits when it is full, so
// the sender feels the pressure through TCP and memory stays bounded.
constexpr std::size_t kHeld = 64ULL << 20;
// Chunks in flight per direction, so that a trickle of tiny reads cannot grow the queue.
constexpr std::size_t kMaxChunks = 65536;
constexpr std::size_t kReadSize = 256 * 1024;
// With a rate, the writer hands the kernel at most about a millisecond of the link at a time.
constexpr std::size_t kMinQuantum = 1500;

struct LinkSettings {
  std::uint16_t target = 0;
  LinkClock::duration oneWay{};
  std::uint64_t rate = 0;  // bytes per second each direction; 0: as fast as loopback
};

void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

UniqueFd dialLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  setNoDelay(fd.get());
  return fd;
}

// A sleep wakes late by the scheduler's latency, which on a busy machine is a good part of a
// millisecond; the last stretch is spent yielding instead, so a chunk leaves on time.
constexpr auto kSpinAhead = std::chrono::microseconds(200);

void waitUntil(LinkClock::time_point t) {
  if (t - LinkClock::now() > kSpinAhead) std::this_thread::sleep_until(t - kSpinAhead);
  while (LinkClock::now() < t) std::this_thread::yield();
}

// One direction of one connection: a reader thread that stamps each chunk on arrival into a
// ring, and a writer thread that sends it on once its time has come.
class Pipe {
 public:
  Pipe(int from, int to, const LinkSettings& s)
      : from_(from), to_(to), s_(s), ring_(std::make_unique_for_overwrite<std::byte[]>(kHeld)) {}

  void start() {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }

  void join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  bool finished() {
    std::lock_guard lock(m_);
    return readerDone_ && writerDone_;
  }

 private:
  struct Chunk {
    std::uint64_t end;  // stream position just past the chunk
    LinkClock::time_point release;
  };

  void readLoop() {
    for (;;) {
      std::size_t room = 0;
      std::uint64_t at = 0;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] {
          return broken_ || (read_ - written_ < kHeld && chunks_.size() < kMaxChunks);
        });
        if (broken_) break;
        at = read_;
        const auto offset = static_cast<std::size_t>(at % kHeld);
        room = std::min(
            {kHeld - static_cast<std::size_t>(read_ - written_), kHeld - offset, kReadSize});
      }
      const ssize_t n = ::recv(from_, ring_.get() + at % kHeld, room, 0);
      const auto arrival = LinkClock::now();
      if (n <= 0) break;
      std::lock_guard lock(m_);
      read_ += static_cast<std::uint64_t>(n);
      chunks_.push_back({read_, arrival + s_.oneWay});
      cv_.notify_all();
    }
    std::lock_guard lock(m_);
    eof_ = true;
    readerDone_ = true;
    cv_.notify_all();
  }

  // Bytes the writer may hand over now, and when it may go on when that is none.
  std::size_t releasable(LinkClock::time_point now, LinkClock::time_point& next) const {
    std::uint64_t upTo = written_;
    for (const auto& c : chunks_) {
      if (c.release > now) {
        next = c.release;
        break;
      }
      upTo = c.end;
    }
    return static_cast<std::size_t>(upTo - written_);
  }

  void writeLoop() {
    const std::size_t quantum =
        s_.rate == 0 ? kReadSize : std::max<std::size_t>(kMinQuantum, s_.rate / 1000);
    LinkClock::time_point free = LinkClock::now();  // when a rated link is idle again
    bool ok = true;
    for (;;) {
      std::size_t n = 0;
      std::uint64_t at = 0;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !chunks_.empty() || eof_; });
        if (chunks_.empty()) break;  // the reader ended and everything went out
        const auto now = LinkClock::now();
        LinkClock::time_point next = now;
        n = releasable(std::max(now, free), next);
        if (n == 0) {
          lock.unlock();
          waitUntil(std::max(next, free));
          continue;
        }
        at = written_;
      }
      const auto offset = static_cast<std::size_t>(at % kHeld);
      n = std::min({n, kHeld - offset, quantum});
      if (s_.rate != 0) {
        waitUntil(free);
        free = std::max(free, LinkClock::now()) +
               std::chrono::duration_cast<LinkClock::duration>(std::chrono::duration<double>(
                   static_cast<double>(n) / static_cast<double>(s_.rate)));
      }
      const ssize_t w = ::send(to_, ring_.get() + offset, n, MSG_NOSIGNAL);
      if (w <= 0) {
        ok = false;
        break;
      }
      std::lock_guard lock(m_);
      written_ += static_cast<std::uint64_t>(w);
      while (!chunks_.empty() && chunks_.front().end <= written_) chunks_.pop_front();
      cv_.notify_all();
    }
    if (ok) {
      ::shutdown(to_, SHUT_WR);
    } else {
      // Nobody takes what this side sends any more: stop reading it.
      ::shutdown(from_, SHUT_RD);
    }
    std::lock_guard lock(m_);
    broken_ = !ok;
    writerDone_ = true;
    cv_.notify_all();
  }

  int from_;
  int to_;
  LinkSettings s_;
  std::unique_ptr<std::byte[]> ring_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
  bool eof_ = false;
  bool broken_ = false;
  bool readerDone_ = false;
  bool writerDone_ = false;
  std::thread reader_;
  std::thread writer_;
};

// One accepted connection and the one it dialled, each direction on a pipe of its own.
class Connection {
 public:
  Connection(UniqueFd near, UniqueFd far, const LinkSettings& s)
      : near_(std::move(near)),
        far_(std::move(far)),
        up_(near_.get(), far_.get(), s),
        down_(far_.get(), near_.get(), s) {
    up_.start();
    down_.start();
  }
  ~Connection() {
    stop();
    up_.join();
    down_.join();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool finished() { return up_.finished() && down_.finished(); }
  // Unblocks every read and write of both pipes.
  void stop() {
    ::shutdown(near_.get(), SHUT_RDWR);
    ::shutdown(far_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd near_;
  UniqueFd far_;
  Pipe up_;
  Pipe down_;
};

UniqueFd listenLoopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int runDelay(std::uint16_t target, int rttMillis, std::uint64_t rate) {
  // The default slack of 50 us would add to every chunk's delay; the threads inherit this.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  LinkSettings s;
  s.target = target;
  s.oneWay = std::chrono::microseconds(rttMillis * 500);
  s.rate = rate;
  std::uint16_t port = 0;
  auto listener = listenLoopback(port);
  if (!listener.valid()) {
    say("fail cannot listen");
    return 1;
  }
  say("port " + std::to_string(port));
  std::list<std::unique_ptr<Connection>> connections;
  // Until the driver closes stdin; every poll wakes at least twice a second to reap.
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int r = ::poll(p, 2, 500);
    connections.remove_if([](const auto& c) { return c->finished(); });
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[1].revents != 0) {
      char b[256];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    UniqueFd near(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!near.valid()) continue;
    setNoDelay(near.get());
    auto far = dialLoopback(s.target);
    if (!far.valid()) continue;  // the near end sees its connection close
    connections.push_back(std::make_unique<Connection>(std::move(near), std::move(far), s));
  }
  connections.clear();
  return 0;
}

}  // namespace quorvia::bench
