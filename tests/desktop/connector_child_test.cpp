#include "desktop/linux/connector_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

namespace quorvia::desktop {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::TempDir;

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child written in sh: what it does is given as its script.
ConnectorChild::Started start(const std::string& script) {
  auto started = ConnectorChild::launch("/bin/sh", {"-c", script});
  EXPECT_TRUE(started.ok()) << started.err.message();
  return std::move(started.value);
}

TEST(ConnectorChildTest, OutputIsAPipeErrorsGoNowhereAndNoOtherDescriptorIsInherited) {
  int stray = ::dup(STDIN_FILENO);  // an open descriptor of the app, without close-on-exec
  ASSERT_GE(stray, 0);
  auto started = start("echo out; echo err >&2; ls /proc/self/fd");
  ::close(stray);
  std::string out = readAll(started.output.get());
  // ls lists 0, 1, 2 and the descriptor it reads the folder with.
  EXPECT_EQ(out.substr(0, 4), "out\n");
  std::istringstream fds(out.substr(4));
  int count = 0;
  for (std::string fd; std::getline(fds, fd);) ++count;
  EXPECT_EQ(count, 4) << out;
  started.child.stop();
  EXPECT_FALSE(started.child.running());
}

TEST(ConnectorChildTest, StopSendsSigtermAndWaitsForTheEnd) {
  TempDir dir;
  const std::string log = dir / "term";
  auto started = start("trap 'sleep 0.3; echo TERM > " + log +
                       "; exit 0' TERM; echo up; while :; do sleep 0.05; done");
  char c = 0;
  ASSERT_EQ(::read(started.output.get(), &c, 1), 1);  // the trap is set
  EXPECT_TRUE(started.child.running());
  started.child.stop();  // returns only after the handler, slow as it is, has finished
  EXPECT_EQ(readFile(log), "TERM\n");
  EXPECT_FALSE(started.child.running());
}

TEST(ConnectorChildTest, AChildThatEndedAlreadyIsNotWaitedFor) {
  auto started = start("exit 3");
  EXPECT_EQ(readAll(started.output.get()), "");  // end of output: the child is gone
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started.child.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(started.child.running());
  auto before = std::chrono::steady_clock::now();
  started.child.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
}

TEST(ConnectorChildTest, AMissingProgramIsAnError) {
  TempDir dir;
  auto started = ConnectorChild::launch(dir / "quorvia-connect", {});
  EXPECT_FALSE(started.ok());
  EXPECT_FALSE(started.value.child.running());
}

}  // namespace
}  // namespace quorvia::desktop
