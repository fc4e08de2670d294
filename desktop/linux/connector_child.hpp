#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::desktop {

// The connector process the shell started: standard input inherited, standard output a pipe
// whose reading end the shell gets, standard error the null device. The object owns the
// process: `stop` (and the destructor, for every way out) asks it to end with SIGTERM and waits
// until it has.
class ConnectorChild {
 public:
  struct Started;
  static Result<Started> launch(const std::filesystem::path& program,
                                const std::vector<std::string>& args);

  ConnectorChild() = default;  // no process
  ConnectorChild(ConnectorChild&& o) noexcept;
  ConnectorChild& operator=(ConnectorChild&&) = delete;
  ConnectorChild(const ConnectorChild&) = delete;
  ConnectorChild& operator=(const ConnectorChild&) = delete;
  ~ConnectorChild();

  pid_t pid() const { return pid_; }
  // True until the process has ended (ended processes are reaped here).
  bool running();
  // SIGTERM, then wait for the end; nothing when the process has ended already.
  void stop();

 private:
  explicit ConnectorChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

struct ConnectorChild::Started {
  ConnectorChild child;
  UniqueFd output;  // the reading end of the child's standard output
};

}  // namespace quorvia::desktop
