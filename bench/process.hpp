#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

// Child processes of the driver, and what the kernel knows about them.
namespace quorvia::bench {

// Ends the driver's run; main reports it. Destructors on the way stop children and remove
// the temporary folder.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// SIGINT and SIGTERM set a flag that every wait of the driver checks, so that an interrupted
// run unwinds through the same clean-up as a failed one.
void catchInterrupts();
bool interrupted();

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // "NAME=value" added to the driver's environment
  std::string log;                // stderr goes here (and stdout unless piped)
  bool pipes = true;              // stdin and stdout are pipes to the driver
  // When set: a private mount namespace in which this folder covers the user's home and an
  // empty tmpfs covers /run, so that nothing the child does lands in either.
  std::string privateHome;
};

class Child {
 public:
  static std::unique_ptr<Child> spawn(const SpawnOptions& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return process_.pid(); }
  const std::string& name() const { return name_; }
  const std::string& log() const { return log_; }

  // The next line of the child's stdout; nullopt on its end, on timeout or on interrupt.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // A line the child must answer; fails the run when no answer comes.
  std::string ask(const std::string& line, std::chrono::milliseconds limit);
  void send(const std::string& line);
  bool running();

  // Closes stdin, waits up to `limit` for the child to leave, then kills it. Returns the exit
  // status (-1 when it had to be killed); usage() holds its resource use afterwards.
  int finish(std::chrono::milliseconds limit);
  // Sends SIGTERM, waits up to `limit` for the child to leave, then kills it. Returns as
  // finish() does.
  int terminate(std::chrono::milliseconds limit);
  const rusage& usage() const { return process_.end() ? process_.end()->usage : noUsage_; }

  // The last lines of the child's log, for failure reports.
  std::string logTail(std::size_t lines = 15) const;

 private:
  Child() = default;

  testing::ChildProcess process_;
  int in_ = -1;
  int out_ = -1;
  std::string name_;
  std::string log_;
  std::string pending_;
  rusage noUsage_{};

  int awaitEnd(std::chrono::milliseconds limit);
};

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid);
// Peak resident set size so far, in bytes (VmHWM).
std::uint64_t peakRSS(pid_t pid);
// Resident set size now, in bytes (VmRSS).
std::uint64_t currentRSS(pid_t pid);
// A "NAME:  N kB" line of /proc/PID/status, in bytes; 0 when it is missing.
std::uint64_t statusBytes(pid_t pid, const std::string& name);

// Private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup), in bytes: what
// the process alone holds, its share of mapped libraries left out; 0 when unknown.
std::uint64_t privateBytes(pid_t pid);

using testing::TempDir;

// A loopback port that was free a moment ago.
std::uint16_t freePort();
// True once something accepts connections on 127.0.0.1:port.
bool listening(std::uint16_t port);

void writeFile(const std::string& path, const std::string& text, unsigned mode = 0600);
std::string readFile(const std::string& path);

}  // namespace quorvia::bench
