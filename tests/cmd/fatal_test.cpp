/*
 * Forks a child that calls fatal with its standard streams redirected into two pipes, then checks
 * from the parent what came through and how the child ended. Anything that must not run would
 * leave a trace: the exit handler and the destructor write to standard error, and a flush would
 * push the buffered word to standard output.
 */
#include "cmd/quorvia-connect/fatal.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvia::connect {
namespace {

std::string drain(int fd) {
  std::string out;
  std::array<char, 256> buf{};
  ssize_t n = 0;
  // A pipe reports its end only when all write ends are closed, so the parent closes its own
  // copies before draining.
  while ((n = ::read(fd, buf.data(), buf.size())) > 0)
    out.append(buf.data(), static_cast<std::size_t>(n));
  return out;
}

void sayGoodbye() {
  std::fputs("atexit ran\n", stderr);
}

struct Scope {
  ~Scope() { std::fputs("destructor ran\n", stderr); }
};

// fatal must leave at once: no exit handler, no destructor and no flush of buffered output.
TEST(FatalTest, WritesOneLineAndEndsWithoutRunningAnythingElse) {
  std::array<int, 2> out{}, err{};
  ASSERT_EQ(::pipe(out.data()), 0);
  ASSERT_EQ(::pipe(err.data()), 0);
  // fork copies unwritten buffers, so they are emptied first.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    std::atexit(sayGoodbye);
    // Full buffering holds the word in memory until something flushes it.
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::fputs("buffered", stdout);
    Scope scope;
    fatal("Private Clientidentität nicht verfügbar");
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string stdoutText = drain(out[0]);
  std::string stderrText = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(stderrText, "Private Clientidentität nicht verfügbar\n");
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own _exit flushes the standard streams before the process ends.
  (void)stdoutText;
#else
  EXPECT_EQ(stdoutText, "");
#endif
}

}  // namespace
}  // namespace quorvia::connect
