#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::testing {

// How a child process starts. It gets the descriptors `fds` names and, as usual, every other
// one that is not close-on-exec (standard input, output and error among them).
struct ChildSetup {
  std::vector<std::string> argv;  // argv[0] is the program; a name without '/' is found on PATH
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  // {n, fd}: the child's descriptor n is this process's fd; fd -1 stands for /dev/null.
  std::vector<std::pair<int, int>> fds;
  bool endWithParent = false;  // SIGKILL for the child when this process ends
  // Runs in the child right before exec, so async-signal-safe calls only; it _exits on failure.
  std::function<void()> beforeExec;
};

// Starts a child; the error tells why it did not start, a failed exec included.
Result<pid_t> startChild(const ChildSetup& setup);

struct ChildEnd {
  int status = -1;  // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if any
  rusage usage{};
};

// Collects a child that has ended; with `block` it waits for the end, otherwise a child still
// running gives nothing.
std::optional<ChildEnd> reapChild(pid_t pid, bool block);

// A started child, collected on every way out: one still running when the object goes gets
// `stopSignal` and is waited for.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid, int stopSignal = SIGKILL) : pid_(pid), stopSignal_(stopSignal) {}
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // True until the child is known to have ended; collects it when it has.
  bool running();
  bool signal(int sig) const;
  // Waits for the end when `block`; the end once the child is collected.
  const std::optional<ChildEnd>& collect(bool block);
  const std::optional<ChildEnd>& end() const { return end_; }
  // Sends the stop signal to a child still running and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  int stopSignal_ = SIGKILL;
  std::optional<ChildEnd> end_;
};

// This process's environment, "NAME=value" each.
std::vector<std::string> currentEnvironment();

// What a finished child process left behind.
struct Outcome {
  int status = -1;      // exit status; -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if any
  bool killed = false;  // it outlived the time limit and was killed
  std::string out;      // standard output
  std::string err;      // standard error
};

// The environment of a child: a copy of this process's environment, changeable per test.
class Environment {
 public:
  Environment();
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset(const std::string& name) { vars_.erase(name); }
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

// A child's standard output and error, each through a pipe, and what came through them.
class OutputPipes {
 public:
  OutputPipes();
  // The child's ends of both pipes, for ChildSetup::fds.
  std::vector<std::pair<int, int>> childEnds() const;
  // "device:inode" of the pipe that becomes the child's standard error; before started().
  std::string errStream() const;
  // Closes this process's copies of the child's ends once the child holds its own, so that
  // the pipes end with the child.
  void started();
  // Waits at most `wait` for output, then reads once from each pipe that has some; a pipe at
  // its end is closed. Returns what poll(2) returned.
  int pump(std::chrono::milliseconds wait);
  bool open() const { return outRead_.valid() || errRead_.valid(); }
  bool outOpen() const { return outRead_.valid(); }

  std::string out;
  std::string err;

 private:
  UniqueFd outRead_, outWrite_, errRead_, errWrite_;
};

// Starts `program` with `args` (argv[0] is `program`), standard input from /dev/null and both
// output streams into `pipes`; throws when it cannot.
pid_t startWithPipes(const std::string& program, const std::vector<std::string>& args,
                     const Environment& env, OutputPipes& pipes);

// Runs `program` with `args` (argv[0] is `program`), standard input from /dev/null, and
// collects both output streams. A child still running after `limit` is killed.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const Environment& env, std::chrono::milliseconds limit);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quorvia::testing
