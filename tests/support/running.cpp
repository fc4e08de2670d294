#include "tests/support/running.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace quorvia::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

milliseconds left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return d.count() < 0 ? milliseconds(0) : d;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Running::Running(const std::string& program, const std::vector<std::string>& args,
                 const Environment& env) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) fail("pipe2");
  if (::pipe2(err.data(), O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env.entries();
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(envp);
  int rc =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    closeFd(out_);
    closeFd(err_);
    errno = rc;
    fail("posix_spawn");
  }
}

Running::~Running() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(out_);
  closeFd(err_);
}

void Running::pump(milliseconds wait) {
  std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}}};
  if (out_ < 0 && err_ < 0) return;
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (n <= 0) return;
  std::array<char, 4096> buf{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    int& fd = i == 0 ? out_ : err_;
    std::string& sink = i == 0 ? result_.out : result_.err;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got > 0) {
      sink.append(buf.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }
}

void Running::reap(bool block) {
  if (ended_) return;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return;
  ended_ = true;
  if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
}

std::optional<std::string> Running::firstLine(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = result_.out.find('\n'); nl != std::string::npos) {
      return result_.out.substr(0, nl + 1);
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(std::min(left(deadline), milliseconds(50)));
  }
}

bool Running::alive() {
  pump(milliseconds(0));
  reap(false);
  return !ended_;
}

bool Running::signal(int sig) const {
  return !ended_ && ::kill(pid_, sig) == 0;
}

std::optional<Outcome> Running::wait(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    reap(false);
    if (ended_) {
      // What the child wrote is still in the pipes. A grandchild may hold them open, so the
      // drain is bounded too.
      auto drained = Clock::now() + milliseconds(1000);
      while ((out_ >= 0 || err_ >= 0) && Clock::now() < drained) pump(milliseconds(50));
      return result_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::min(left(deadline), milliseconds(20)));
    if (out_ < 0 && err_ < 0) ::usleep(10000);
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

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string exchange(std::uint16_t port, const std::string& request, milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string got;
  if (sendAll(fd, request)) {
    auto deadline = Clock::now() + limit;
    std::array<char, 4096> buf{};
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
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

OpenConnection::~OpenConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenConnection::send(const std::string& bytes) const {
  return fd_ >= 0 && sendAll(fd_, bytes);
}

}  // namespace quorvia::testing
