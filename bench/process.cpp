/*
 * Starts helper programs as child processes, talks to them line by line over pipes, ends them, and
 * measures their CPU time and memory through /proc. A child's stderr goes to a log file, and
 * failure messages quote the tail of that log. The interrupt flag set by the signal handler is
 * shared by the whole file: waits for a line give up on it. Call catchInterrupts before sending
 * commands, because it also ignores SIGPIPE, which turns a write to a dead child into an ordinary
 * error. Small helpers for loopback ports and whole-file reads and writes complete the set.
 */
#include "bench/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/unique_fd.hpp"

namespace quorvia::bench {

namespace {

// Set by the handler and never cleared here, so once an interrupt has arrived later waits for new
// output also end early.
volatile sig_atomic_t gInterrupted = 0;

void onSignal(int) {
  gInterrupted = 1;
}

// In the child between fork and exec: only async-signal-safe calls, then exec or _exit.
[[noreturn]] void childFail(const char* what) {
  // errno is turned into text first, since the writes below may change it.
  const char* err = std::strerror(errno);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, err, std::strlen(err));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

// Runs in the child and needs the privilege to mount. The order matters: the namespace comes
// first, then private propagation, and only then the mounts.
void isolate(const char* home, const char* userHome) {
  if (::unshare(CLONE_NEWNS) != 0) childFail("unshare");
  // Without this, a shared root mount would pass the mounts below on to the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("mount /");
  if (::mount(home, userHome, nullptr, MS_BIND, nullptr) != 0) childFail("bind home");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) childFail("mount /run");
  if (::mkdir("/run/sshd", 0755) != 0) childFail("mkdir /run/sshd");
}

}  // namespace

void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in poll returns and sees the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
  return gInterrupted != 0;
}

// Throws if argv is empty, the log can't be opened, a pipe fails or the start fails. An existing
// log is emptied.
std::unique_ptr<Child> Child::spawn(const SpawnOptions& o) {
  std::unique_ptr<Child> c(new Child());
  c->name_ = std::filesystem::path(o.argv.at(0)).filename().string();
  c->log_ = o.log;
  UniqueFd log(::open(o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log.valid()) throw Failure("open " + o.log + ": " + std::strerror(errno));
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of other children; a stray copy of the write
  // end would keep finish from delivering end of file.
  if (o.pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
    throw Failure("pipe: " + std::string(std::strerror(errno)));
  }
  testing::ChildSetup setup;
  setup.argv = o.argv;
  auto overridden = [&o](const std::string& entry) {
    // The '=' stays in the name, so an override "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=1" alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(o.env.begin(), o.env.end(),
                       [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (auto& e : testing::currentEnvironment()) {
    if (!overridden(e)) setup.env.push_back(std::move(e));
  }
  setup.env.insert(setup.env.end(), o.env.begin(), o.env.end());
  if (o.pipes) {
    setup.fds = {{STDIN_FILENO, in[0]}, {STDOUT_FILENO, out[1]}};
  } else {
    setup.fds = {{STDIN_FILENO, -1}, {STDOUT_FILENO, log.get()}};
  }
  setup.fds.emplace_back(STDERR_FILENO, log.get());
  // A driver that dies without clean-up takes its children along.
  setup.endWithParent = true;
  // Looked up before the child starts, because getpwuid is not async-signal-safe. The default
  // stays when the user has no passwd entry.
  std::string userHome = "/root";
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    userHome = pw->pw_dir;
  }
  if (!o.privateHome.empty()) {
    // Capturing by reference works because both objects outlive the startChild call below.
    setup.beforeExec = [&o, &userHome] { isolate(o.privateHome.c_str(), userHome.c_str()); };
  }
  auto started = testing::startChild(setup);
  if (o.pipes) {
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result is checked, so that the destructor closes both ends if the start
    // failed.
    c->in_ = in[1];
    c->out_ = out[0];
  }
  if (!started.ok()) throw Failure("start " + c->name_ + ": " + started.err.message());
  c->process_ = testing::ChildProcess(started.value);
  return c;
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool Child::running() {
  return process_.running();
}

// Returns one line without its newline, or nullopt on timeout, interrupt, end of file or read
// error. Lines already buffered are handed out first, even when the limit is zero or an interrupt
// is pending; an unfinished line stays in pending_.
std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (interrupted() || out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A signal landing just before poll would not wake it, so waits are cut into slices: with 900
    // ms left it sleeps at most 250 ms before checking the flag again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 250)));
    if (r <= 0) continue;  // timeout slice or EINTR: look at the flag and the clock again
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as failure too, since the child would have received only part of a
  // command.
  if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw Failure(name_ + " does not take commands any more\n" + logTail());
  }
}

// Expects one line of answer per command: a line left unread from earlier would be returned as the
// answer to this one.
std::string Child::ask(const std::string& line, std::chrono::milliseconds limit) {
  send(line);
  auto answer = readLine(limit);
  // Checked before the answer, because readLine also returns nullopt on an interrupt and the child
  // should not be blamed for it.
  if (interrupted()) throw Failure("interrupted");
  if (!answer) throw Failure(name_ + " gave no answer to \"" + line + "\"\n" + logTail());
  return *answer;
}

// Closing stdin gives the child end of file, which it must take as its cue to exit within the
// limit. Without pipes this merely waits.
int Child::finish(std::chrono::milliseconds limit) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  return awaitEnd(limit);
}

int Child::terminate(std::chrono::milliseconds limit) {
  process_.signal(SIGTERM);
  return awaitEnd(limit);
}

// Polls every 10 ms. Returns the child's status, or -1 if no end was recorded by the limit and it
// had to be stopped.
int Child::awaitEnd(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!process_.end()) {
    process_.stop();
    return -1;
  }
  return process_.end()->status;
}

std::string Child::logTail(std::size_t lines) const {
  std::ifstream f(log_);
  std::deque<std::string> tail;
  for (std::string l; std::getline(f, l);) {
    tail.push_back(l);
    // Keeps only the newest lines in memory: with a limit of 2, a log of a, b, c yields b and c.
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const auto& l : tail) out += "  | " + l + "\n";
  return out;
}

double cpuSeconds(pid_t pid) {
  std::string text;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text);
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space, so the first field read is number 3, the process state.
  // Fields 14 and 15 are user and system time in clock ticks: 150 + 50 ticks at 100 per second
  // give 2.0 seconds.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0;
  unsigned long stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The kernel reports these values in kB, so "VmRSS: 2048 kB" becomes 2097152. Returns 0 if the
// process or the entry is missing.
std::uint64_t statusBytes(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  for (std::string l; std::getline(f, l);) {
    if (l.rfind(key, 0) == 0) return std::stoull(l.substr(key.size())) * 1024;
  }
  return 0;
}

// Adds clean and dirty private pages, leaving out memory shared with other processes. An
// unreadable file gives 0.
std::uint64_t privateBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::uint64_t sum = 0;
  for (std::string l; std::getline(f, l);) {
    for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
      if (l.rfind(key, 0) == 0) sum += std::stoull(l.substr(std::strlen(key))) * 1024;
    }
  }
  return sum;
}

std::uint64_t peakRSS(pid_t pid) {
  return statusBytes(pid, "VmHWM");
}

std::uint64_t currentRSS(pid_t pid) {
  return statusBytes(pid, "VmRSS");
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the caller can bind the port itself.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw Failure("no free loopback port");
  return port;
}

// Probes with a real connection, so the server sees a client that connects and leaves at once.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Replaces existing content. The inner block closes the stream before the mode, given as
// permission bits such as 0600, is applied.
void writeFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw Failure("cannot write " + path);
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Failure("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on s, which does no harm: the result is simply an empty
  // string.
  s << f.rdbuf();
  return s.str();
}

}  // namespace quorvia::bench
