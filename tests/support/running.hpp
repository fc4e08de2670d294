#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace quorvia::testing {

// A child process that keeps running while the test talks to it. Standard input is /dev/null;
// both output streams are collected. A child still running when the object goes is killed.
class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args, const Environment& env);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output, line feed included, once it is complete; nothing when
  // `limit` passes first or the output ends without one.
  std::optional<std::string> firstLine(std::chrono::milliseconds limit);

  // True while the child has not ended. Collects output as a side effect.
  bool alive();

  bool signal(int sig) const;

  // Waits at most `limit` for the child to end and its output to close; nothing if it is still
  // running then (it is left running).
  std::optional<Outcome> wait(std::chrono::milliseconds limit);

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  // Reads what is there, waiting at most `wait` for something to arrive.
  void pump(std::chrono::milliseconds wait);
  void reap(bool block);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  Outcome result_;
};

// Sends `request` to 127.0.0.1:port and returns everything the server sends until it closes
// the connection or `limit` passes.
std::string exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit);

// A connection to 127.0.0.1:port that stays open until the object goes (-1 on failure).
class OpenConnection {
 public:
  explicit OpenConnection(std::uint16_t port);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  bool send(const std::string& bytes) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace quorvia::testing
