/*
 * Starts a child process with its output on pipes, follows it by polling, and offers small
 * loopback TCP helpers for talking to a server. The waiting methods work in short slices against a
 * steady-clock deadline: each round drains the pipes into the collected text and then looks again
 * for a line or for the child's end. The collected output and the exit status live in the object,
 * so a caller may ask repeatedly without losing earlier text.
 */
#include "tests/support/running.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace quorvia::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clamped at zero because poll() takes a negative timeout as "wait forever".
milliseconds left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return d.count() < 0 ? milliseconds(0) : d;
}

// The environment comes by value, so whatever the callback adds reaches this child only. The
// callback has to run before the start, since the child gets its environment at that point.
pid_t startAdjusted(const std::string& program, const std::vector<std::string>& args,
                    Environment env, const Running::Adjust& adjust, OutputPipes& pipes) {
  adjust(env, pipes.errStream());
  return startWithPipes(program, args, env, pipes);
}

}  // namespace

Running::Running(const std::string& program, const std::vector<std::string>& args,
                 const Environment& env)
    : child_(startWithPipes(program, args, env, pipes_)) {}

Running::Running(const std::string& program, const std::vector<std::string>& args, Environment env,
                 const Adjust& adjust)
    : child_(startAdjusted(program, args, std::move(env), adjust, pipes_)) {}

bool Running::ended() {
  const auto& end = child_.collect(false);
  if (end) {
    status_.status = end->status;
    status_.signal = end->signal;
  }
  return end.has_value();
}

std::optional<std::string> Running::firstLine(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = pipes_.out.find('\n'); nl != std::string::npos) {
      // The text is copied, not consumed, so a second call returns the same line and the final
      // output still contains it.
      return pipes_.out.substr(0, nl + 1);
    }
    // Tested after the search, so a line completed by the last pump is returned even when the
    // deadline has just passed.
    if (!pipes_.outOpen() || Clock::now() >= deadline) return std::nullopt;
    pipes_.pump(std::min(left(deadline), milliseconds(50)));
  }
}

bool Running::alive() {
  pipes_.pump(milliseconds(0));
  return !ended();
}

std::optional<Outcome> Running::wait(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (ended()) {
      // What the child wrote is still in the pipes. A grandchild may hold them open, so the
      // drain is bounded too.
      auto drained = Clock::now() + milliseconds(1000);
      while (pipes_.open() && Clock::now() < drained) pipes_.pump(milliseconds(50));
      Outcome o = status_;
      o.out = pipes_.out;
      o.err = pipes_.err;
      return o;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Output is drained while waiting because a child blocked on a full pipe would never end.
    pipes_.pump(std::min(left(deadline), milliseconds(20)));
    // With both pipes closed there is no output left to wait for, so the sleep paces the polling
    // for the child's end.
    if (!pipes_.open()) ::usleep(10000);
  }
}

namespace {

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket API takes the generic address type.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, so each round continues from the count already
    // sent.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// An empty result can mean a failed connection, a failed send or a server that sent nothing.
std::string exchange(std::uint16_t port, const std::string& request, milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string got;
  if (sendAll(fd, request)) {
    auto deadline = Clock::now() + limit;
    std::array<char, 4096> buf{};
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // A timeout and an interrupted poll both return to the deadline test, which alone ends the
      // loop in those cases.
      if (::poll(&p, 1, static_cast<int>(left(deadline).count())) <= 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

OpenConnection::OpenConnection(std::uint16_t port) : fd_(connectLoopback(port)) {}

bool OpenConnection::send(const std::string& bytes) const {
  return fd_.valid() && sendAll(fd_.get(), bytes);
}

}  // namespace quorvia::testing
