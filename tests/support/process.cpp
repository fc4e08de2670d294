#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "internal/base/unique_fd.hpp"

extern char** environ;

namespace quorvia::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() {
    if (posix_spawn_file_actions_init(&a_) != 0) fail("posix_spawn_file_actions_init");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_{};
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until both are closed; kills the child once the deadline passes.
void collect(pid_t pid, Fd& out, Fd& err, Outcome& result, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buf{};
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !result.killed) {
      ::kill(pid, SIGKILL);
      result.killed = true;
    }
    int wait = result.killed ? 1000 : static_cast<int>(left.count());
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) fail("poll");
    if (n <= 0) {
      if (result.killed) break;  // a grandchild might hold the pipes; do not wait for it
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      std::string& sink = i == 0 ? result.out : result.err;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
}

}  // namespace

Environment::Environment() {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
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

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const Environment& env, std::chrono::milliseconds limit) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env.entries();
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(envp);

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argvPtrs.data(), envPtrs.data());
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn");
  }
  out.write.reset();
  err.write.reset();

  Outcome result;
  collect(pid, out.read, err.read, result, limit);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvia-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvia::testing
