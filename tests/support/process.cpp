/*
 * Starts programs with fork and exec, hands them chosen descriptors, gathers their output through
 * pipes and reaps them. runProgram goes the whole way: startWithPipes forks through startChild,
 * collect pumps the pipes under a time limit, and reapChild fetches how the child ended. A caller
 * of startWithPipes has to pump and reap itself. ChildProcess remembers the end it has collected,
 * so that a reaped pid is neither waited for nor signalled again.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "internal/base/unique_fd.hpp"

extern char** environ;

namespace quorvia::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

using Fd = UniqueFd;

// The result points into texts, which must outlive it unchanged. exec finds the end of the list by
// the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until both are closed; kills the child once the deadline passes.
void collect(pid_t pid, OutputPipes& pipes, Outcome& result, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pipes.open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The child is reaped only after this function returns, so its pid cannot have passed to
    // another process when the kill is sent.
    if (left.count() <= 0 && !result.killed) {
      ::kill(pid, SIGKILL);
      result.killed = true;
    }
    // Before the kill, the wait ends at the deadline at the latest; after it, each poll allows one
    // second for output still in the pipes.
    int n = pipes.pump(result.killed ? std::chrono::milliseconds(1000) : left);
    if (n < 0 && errno != EINTR) fail("poll");
    if (n <= 0 && result.killed) break;  // a grandchild might hold the pipes; do not wait for it
  }
}

// The child reports a failure before exec as its errno on this pipe, then ends.
[[noreturn]] void childFailed(int report) {
  // Saved first, because the write may change errno.
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<pid_t> startChild(const ChildSetup& setup) {
  if (setup.argv.empty()) return Error("no program to start");
  // Everything the child uses is made before fork: between fork and exec it must not allocate.
  std::vector<std::string> argv = setup.argv;
  std::vector<std::string> env = setup.env;
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(env);
  // A name without a slash is looked up in the PATH of this process, not in the one in setup.env.
  const bool search = argv[0].find('/') == std::string::npos;
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return Error(std::strerror(errno));
  Fd reportRead(report[0]), reportWrite(report[1]);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (setup.endWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended before prctl took effect, no death signal will come; a changed parent
      // pid reveals that case.
      if (::getppid() != parent) ::_exit(127);
    }
    // The report pipe and every source first move above all targets, so that no mapping
    // overwrites another's source or the report pipe.
    const int reportFd = ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 64);
    if (reportFd < 0) ::_exit(127);
    std::array<int, 16> moved{};
    if (setup.fds.size() > moved.size()) childFailed(reportFd);
    for (std::size_t i = 0; i < setup.fds.size(); ++i) {
      const int from = setup.fds[i].second;
      moved[i] =
          from < 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : ::fcntl(from, F_DUPFD_CLOEXEC, 64);
      if (moved[i] < 0) childFailed(reportFd);
    }
    // Nothing of the test's own goes along (Asio opens its sockets without close-on-exec): the
    // program must see only what it opened itself and the mapped descriptors below.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFailed(reportFd);
    // dup2 clears close-on-exec on its target, so the mapped descriptors survive the exec. Run
    // before close_range, targets from 3 up would be marked again and lost.
    for (std::size_t i = 0; i < setup.fds.size(); ++i) {
      if (::dup2(moved[i], setup.fds[i].first) < 0) childFailed(reportFd);
    }
    if (setup.beforeExec) setup.beforeExec();
    if (search) {
      ::execvpe(argvPtrs[0], argvPtrs.data(), envPtrs.data());
    } else {
      ::execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
    }
    childFailed(reportFd);
  }
  // While the parent held its own write end, the read below would never see the end of the pipe
  // after a successful exec.
  reportWrite.reset();
  int childErrno = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  // A child that ended before it could report also lands here: the caller gets its pid and sees
  // exit status 127 on reaping.
  if (got <= 0) return pid;  // the report pipe closed with the exec
  // Reaping here keeps a failed start from leaving a zombie, since the caller gets no pid to wait
  // for.
  reapChild(pid, true);
  return Error(argv[0] + ": " + std::strerror(childErrno));
}

std::optional<ChildEnd> reapChild(pid_t pid, bool block) {
  ChildEnd end;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::wait4(pid, &status, block ? 0 : WNOHANG, &end.usage);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, wait4 returns 0 while the child still runs, so no value means "not ended yet" as
  // well as a failed wait.
  if (got != pid) return std::nullopt;
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped and reaped before its pid is overwritten. The source is
    // left with -1, so its own stop() does nothing.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    stopSignal_ = o.stopSignal_;
    end_ = std::exchange(o.end_, std::nullopt);
  }
  return *this;
}

bool ChildProcess::running() {
  // Asking also reaps: a child found to have ended has its result stored in end_.
  return pid_ > 0 && !collect(false);
}

bool ChildProcess::signal(int sig) const {
  // Once the child is reaped its pid may belong to another process, so a stored end blocks the
  // signal.
  return pid_ > 0 && !end_ && ::kill(pid_, sig) == 0;
}

const std::optional<ChildEnd>& ChildProcess::collect(bool block) {
  if (pid_ > 0 && !end_) end_ = reapChild(pid_, block);
  return end_;
}

void ChildProcess::stop() {
  if (pid_ <= 0 || end_) return;
  ::kill(pid_, stopSignal_);
  // Waits without a limit, so it returns only when the child has reacted to stopSignal_ or ended
  // otherwise.
  collect(true);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Environment::Environment() {
  for (const std::string& entry : currentEnvironment()) {
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

OutputPipes::OutputPipes() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe2");
  outRead_ = Fd(fds[0]);
  outWrite_ = Fd(fds[1]);
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe2");
  errRead_ = Fd(fds[0]);
  errWrite_ = Fd(fds[1]);
}

std::vector<std::pair<int, int>> OutputPipes::childEnds() const {
  return {{STDOUT_FILENO, outWrite_.get()}, {STDERR_FILENO, errWrite_.get()}};
}

std::string OutputPipes::errStream() const {
  struct stat st {};
  // Device and inode identify the pipe. This needs the write end, so it must be called before
  // started(), which closes it.
  if (::fstat(errWrite_.get(), &st) != 0) fail("fstat");
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void OutputPipes::started() {
  // The parent has to drop its write ends, or its reads would never see the end of the output
  // after the child is gone.
  outWrite_.reset();
  errWrite_.reset();
}

int OutputPipes::pump(std::chrono::milliseconds wait) {
  if (!open()) return 0;
  std::array<pollfd, 2> fds{{{outRead_.get(), POLLIN, 0}, {errRead_.get(), POLLIN, 0}}};
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (n <= 0) return n;
  std::array<char, 4096> buf{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll skips negative descriptors, so a pipe closed earlier is passed over. A hang-up without
    // data also sets revents; the read then returns 0 and closes that end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    Fd& fd = i == 0 ? outRead_ : errRead_;
    std::string& sink = i == 0 ? out : err;
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got > 0) {
      sink.append(buf.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      fd.reset();
    }
  }
  return n;
}

pid_t startWithPipes(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env, OutputPipes& pipes) {
  ChildSetup setup;
  setup.argv = {program};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  setup.env = env.entries();
  setup.fds = pipes.childEnds();
  // A negative source stands for /dev/null, so the program reads an immediate end of input instead
  // of sharing the test's stdin.
  setup.fds.emplace_back(STDIN_FILENO, -1);
  auto pid = startChild(setup);
  if (!pid.ok()) throw std::runtime_error("start " + program + ": " + pid.err.message());
  pipes.started();
  return pid.value;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const Environment& env, std::chrono::milliseconds limit) {
  OutputPipes pipes;
  const pid_t pid = startWithPipes(program, args, env, pipes);
  Outcome result;
  collect(pid, pipes, result, limit);
  result.out = std::move(pipes.out);
  result.err = std::move(pipes.err);
  // Waiting comes after the pipes are drained: a child blocked on a full pipe would never end if
  // it were waited for first.
  auto end = reapChild(pid, true);
  if (!end) fail("waitpid");
  result.status = end->status;
  result.signal = end->signal;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvia-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvia::testing
