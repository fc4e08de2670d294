#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvia::testing {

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
