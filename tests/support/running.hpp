#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/unique_fd.hpp"
#include "tests/support/process.hpp"

namespace quorvia::testing {

// A child process that keeps running while the test talks to it. Standard input is /dev/null;
// both output streams are collected. A child still running when the object goes is killed.
class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args, const Environment& env);
  // The same, with the environment completed once the pipes exist: `adjust` learns the pipe
  // that becomes standard error as "device:inode", as a service manager names its journal
  // stream.
  using Adjust = std::function<void(Environment&, const std::string& errStream)>;
  Running(const std::string& program, const std::vector<std::string>& args, Environment env,
          const Adjust& adjust);

  pid_t pid() const { return child_.pid(); }

  // The first line of standard output, line feed included, once it is complete; nothing when
  // `limit` passes first or the output ends without one.
  std::optional<std::string> firstLine(std::chrono::milliseconds limit);

  // True while the child has not ended. Collects output as a side effect.
  bool alive();

  bool signal(int sig) const { return child_.signal(sig); }

  // Waits at most `limit` for the child to end and its output to close; nothing if it is still
  // running then (it is left running).
  std::optional<Outcome> wait(std::chrono::milliseconds limit);

  const std::string& out() const { return pipes_.out; }
  const std::string& err() const { return pipes_.err; }

 private:
  // True once the child has ended; its status then is in status_.
  bool ended();

  OutputPipes pipes_;
  ChildProcess child_;  // after the pipes, so that it is killed before they close
  Outcome status_;
};

// Writes all of `bytes` to the socket fd, without SIGPIPE; false when the peer is gone.
bool sendAll(int fd, const std::string& bytes);

// Sends `request` to 127.0.0.1:port and returns everything the server sends until it closes
// the connection or `limit` passes.
std::string exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit);

// A connection to 127.0.0.1:port that stays open until the object goes (-1 on failure).
class OpenConnection {
 public:
  explicit OpenConnection(std::uint16_t port);
  bool send(const std::string& bytes) const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace quorvia::testing
