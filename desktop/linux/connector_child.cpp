/*
 * Starts the connector with its output on a pipe and owns the process until it has been reaped. A
 * pid_ of -1 means there is nothing to wait for or signal; running and stop both set it once the
 * child is gone, so a number the system may reuse is never signalled.
 */
#include "desktop/linux/connector_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

extern char** environ;

namespace quorvia::desktop {
namespace {

// posix_spawn's file actions, released on every way out.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Takes the code as an argument because posix_spawn returns its error, while pipe2 sets errno.
Error spawnError(const char* what, int code) {
  return Error(std::string(what) + ": " + std::strerror(code));
}

}  // namespace

Result<ConnectorChild::Started> ConnectorChild::launch(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return spawnError("pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  // The actions run in the order they are added: the pipe must reach standard output before
  // closefrom closes its original descriptor.
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The toolkit and the web engine hold descriptors of their own; none belongs to the child.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into argv's strings, so argv must not change from here until the spawn.
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, pointers.data(), environ);
  if (rc != 0) return spawnError("cannot start the connector", rc);
  return Started{ConnectorChild(pid), std::move(readEnd)};
}

// The source is left with -1, so its destructor does not stop the child that has moved.
ConnectorChild::ConnectorChild(ConnectorChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ConnectorChild::~ConnectorChild() {
  stop();
}

bool ConnectorChild::running() {
  // To waitpid -1 would mean any child of the shell.
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  if (got < 0 && errno == EINTR) return true;
  pid_ = -1;  // reaped, or not ours to wait for any more
  return false;
}

void ConnectorChild::stop() {
  // An ended child is reaped here and gets no signal.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Repeats only when a signal interrupts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quorvia::desktop
