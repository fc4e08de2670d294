// The long-lived modes of the built quorvia-connect binary: the launch line, the control server
// behind it, the ways the program is told to stop and how quickly it then ends. Every run gets a
// data folder and a HOME inside a temporary folder and talks only to a management double on
// loopback.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvia-connect/modes.hpp"
#include "internal/base/json.hpp"
#include "tests/support/emulation.hpp"
#include "tests/support/management_double.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/program_fixture.hpp"
#include "tests/support/running.hpp"

namespace quorvia::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvia::testing::Answer;
using quorvia::testing::ManagementDouble;
using quorvia::testing::OpenConnection;
using quorvia::testing::Outcome;
using quorvia::testing::Running;
using Clock = std::chrono::steady_clock;

const std::string kProgram = QUORVIA_CONNECT_PROGRAM;

struct Launch {
  std::string line;
  std::uint16_t port = 0;
  std::string token;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// The launch line, when the first line of standard output has exactly its form.
std::optional<Launch> launchOf(Running& p) {
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]{1,5})/#([0-9a-f]{64})\n$)");
  auto line = p.firstLine(15s);
  std::smatch m;
  if (!line || !std::regex_match(*line, m, form)) {
    ADD_FAILURE() << "no launch line; out: " << p.out() << " err: " << p.err();
    return std::nullopt;
  }
  return Launch{*line, static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class ModesTest : public quorvia::testing::ProgramFixture {
 protected:
  void SetUp() override {
    manager_.answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  }

  // The program with its data folder and the management double in front of `args`. Programs
  // that start at the same time get folders of their own.
  std::vector<std::string> argsWith(std::vector<std::string> args,
                                    const std::string& data = "data") const {
    args.insert(args.begin(), {"-data", tmp_ / data, "-dev-api", manager_.origin()});
    return args;
  }

  std::unique_ptr<Running> start(const std::vector<std::string>& args,
                                 const std::string& data = "data") {
    return std::make_unique<Running>(kProgram, argsWith(args, data), env_);
  }

  // Waits until the management double has seen `count` status requests in all.
  bool polled(std::size_t count) { return manager_.waitForRequests(count, 15s); }

  bool sawRequestFor(const std::string& path) const {
    for (const auto& r : manager_.requests()) {
      if (r.target == path) return true;
    }
    return false;
  }

  // Ends the program with `sig` and expects an orderly end within `limit`.
  static Outcome stopWith(Running& p, int sig, std::chrono::milliseconds limit = 5s) {
    EXPECT_TRUE(p.signal(sig));
    auto o = p.wait(limit);
    if (!o) {
      ADD_FAILURE() << "still running " << limit.count() << " ms after signal " << sig;
      return {};
    }
    EXPECT_EQ(o->signal, 0);
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(o->err, "");
    return *o;
  }

  ManagementDouble manager_;
};

TEST_F(ModesTest, InteractivePrintsOneLaunchLineAndServesTheControlAPIBehindIt) {
  auto p = start({});
  auto launch = launchOf(*p);
  ASSERT_TRUE(launch);
  const std::string host = "Host: " + launch->host() + "\r\n";
  const std::string auth = "Authorization: Local " + launch->token + "\r\n";
  std::string wrongToken = launch->token;
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // expected body; "*" when only the status is checked
  };
  const std::vector<Case> cases = {
      {"state", "GET /api/state HTTP/1.1\r\n" + host + auth, "HTTP/1.1 200 OK", "*"},
      {"escaped path", "GET /api/%73tate HTTP/1.1\r\n" + host + auth, "HTTP/1.1 200 OK", "*"},
      {"localhost",
       "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(launch->port) + "\r\n" + auth,
       "HTTP/1.1 403 Forbidden", "Denied\n"},
      {"wrong token",
       "GET /api/state HTTP/1.1\r\n" + host + "Authorization: Local " + wrongToken + "\r\n",
       "HTTP/1.1 403 Forbidden", "Denied\n"},
      {"page", "GET / HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", "*"},
      {"undecodable path", "GET /%zz HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "*"},
      {"header too large",
       "GET / HTTP/1.1\r\n" + host + "X-Fill: " + std::string(9000, 'x') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        quorvia::testing::exchange(launch->port, c.request + "Connection: close\r\n\r\n", 5s);
    EXPECT_EQ(statusLine(response), c.status) << response.substr(0, 400);
    if (c.body != "*") {
      EXPECT_EQ(bodyOf(response), c.body);
    }
  }

  // The state document is the controller's, with the double's status in it.
  auto state = quorvia::testing::exchange(
      launch->port, "GET /api/state HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", 5s);
  ASSERT_TRUE(polled(1));
  auto doc = json::parse(bodyOf(state));
  ASSERT_TRUE(doc.ok()) << state;
  auto fields = json::Fields::of(doc.value);
  ASSERT_TRUE(fields.ok());
  std::string message;
  EXPECT_FALSE(fields.value.readString("message", message));
  EXPECT_NE(fields.value.find("networks"), nullptr);

  EXPECT_TRUE(p->alive());
  EXPECT_EQ(p->out(), launch->line);
  Outcome o = stopWith(*p, SIGTERM);
  EXPECT_EQ(o.out, launch->line);
}

TEST_F(ModesTest, ModeFollowsTheOptionsAndEitherSignalEndsItInOrder) {
  struct Case {
    std::vector<std::string> args;
    bool interactive;
    int signal;
  };
  const std::vector<Case> cases = {
      {{}, true, SIGTERM},
      {{}, true, SIGINT},
      {{"-headless"}, false, SIGTERM},
      {{"--headless=true"}, false, SIGINT},
      {{"word", "-headless"}, true, SIGTERM},
      {{"--", "-headless"}, true, SIGINT},
      {{"-native", "-parent-pid", "1", "-headless=false"}, true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " signal " + std::to_string(c.signal));
    const std::size_t before = manager_.requests().size();
    auto p = start(c.args);
    std::string line;
    if (c.interactive) {
      auto launch = launchOf(*p);
      ASSERT_TRUE(launch);
      line = launch->line;
    }
    // The controller asks for the status at once; by then the signals are watched.
    ASSERT_TRUE(polled(before + 1));
    EXPECT_TRUE(p->alive());
    Outcome o = stopWith(*p, c.signal);
    EXPECT_EQ(o.out, line);
    EXPECT_TRUE(fs::exists(tmp_ / "data/desktop-identity.json"));
  }
}

TEST_F(ModesTest, OnlyAParentPidAboveOneIsWatched) {
  struct Case {
    std::string value;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"0", false},
      {"1", false},
      {std::to_string(::getpid()), false},  // the real parent
      {"4194305", true},                    // above the largest pid the system hands out
      {std::to_string((std::int64_t{1} << 32) + ::getpid()), true},
  };
  // All at once, so the second of waiting is shared.
  std::vector<std::unique_ptr<Running>> running;
  std::vector<Clock::time_point> launched;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    running.push_back(
        start({"-native", "-parent-pid", cases[i].value}, "data" + std::to_string(i)));
  }
  for (auto& p : running) {
    ASSERT_TRUE(launchOf(*p));
    launched.push_back(Clock::now());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].stops) continue;
    SCOPED_TRACE(cases[i].value);
    auto o = running[i]->wait(4s);
    ASSERT_TRUE(o) << "still running";
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(o->signal, 0);
    EXPECT_EQ(o->err, "");
    EXPECT_LT(Clock::now() - launched[i], 2500ms);
  }
  // Two ticks of a watcher have passed for every run that must keep going.
  std::this_thread::sleep_until(launched.back() + 2200ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stops) continue;
    SCOPED_TRACE(cases[i].value);
    EXPECT_TRUE(running[i]->alive());
    stopWith(*running[i], SIGTERM);
  }
}

// Orphans are handed to this process while it lives, so the program's status can be read after
// its parent is gone.
class Subreaper {
 public:
  Subreaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Waits at most `limit` for the end of a process that became this process's child.
std::optional<int> reapOrphan(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST_F(ModesTest, ProgramEndsSoonAfterItsParentIsGone) {
  QUORVIA_SKIP_UNDER_EMULATION(
      "the orphaned program cannot be collected: prctl PR_SET_CHILD_SUBREAPER is refused");
  Subreaper reaper;
  ASSERT_TRUE(reaper.ok());
  // The shell starts the program with its own pid as the expected parent and names the
  // program's pid on standard error.
  Running shell("/bin/sh",
                {"-c", R"("$0" -parent-pid "$$" "$@" & echo "$!" >&2; wait)", kProgram, "-data",
                 tmp_ / "data", "-dev-api", manager_.origin(), "-native"},
                env_);
  auto launch = launchOf(shell);
  ASSERT_TRUE(launch);
  auto named = Clock::now() + 5s;
  while (shell.err().find('\n') == std::string::npos && Clock::now() < named) {
    shell.alive();
    std::this_thread::sleep_for(10ms);
  }
  const std::string err = shell.err();
  ASSERT_NE(err.find('\n'), std::string::npos) << err;
  const pid_t program = static_cast<pid_t>(std::stol(err));

  // While the parent lives the program keeps running (the shell would have ended with it).
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(shell.alive());

  auto killed = Clock::now();
  ASSERT_TRUE(shell.signal(SIGKILL));
  auto status = reapOrphan(program, 4s);
  auto took = Clock::now() - killed;
  if (!status) {
    ::kill(program, SIGKILL);
    reapOrphan(program, 2s);
    FAIL() << "the program outlived its parent";
  }
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 2500ms);
  auto shellEnd = shell.wait(2s);
  ASSERT_TRUE(shellEnd);
  EXPECT_EQ(shellEnd->out, launch->line);
  EXPECT_EQ(shellEnd->err, err);  // nothing from the program
}

TEST_F(ModesTest, TerminationWaitsForAHangingRequestAtMostTheShutdownLimit) {
  manager_.answer("/api/device/start", Answer::hang());
  auto p = start({});
  auto launch = launchOf(*p);
  ASSERT_TRUE(launch);

  // A pairing action whose management request never answers, and a request header that never
  // ends.
  const std::string body = "{}";
  OpenConnection pairing(launch->port);
  ASSERT_TRUE(pairing.send(
      "POST /api/connect HTTP/1.1\r\nHost: " + launch->host() + "\r\nAuthorization: Local " +
      launch->token + "\r\nOrigin: http://" + launch->host() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body));
  OpenConnection half(launch->port);
  ASSERT_TRUE(half.send("GET /api/state HTTP/1.1\r\nHost: " + launch->host() + "\r\n"));
  auto deadline = Clock::now() + 5s;
  while (!sawRequestFor("/api/device/start") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sawRequestFor("/api/device/start"));

  auto signalled = Clock::now();
  Outcome o = stopWith(*p, SIGTERM, 6s);
  auto took = Clock::now() - signalled;
  EXPECT_EQ(o.out, launch->line);
  // The answer in progress was given its time, but no more than the limit.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 4000ms);
}

TEST_F(ModesTest, LaunchLineThatCannotBeWrittenIsFatal) {
  // Nobody could reach the control page without the line, so the program must not run on.
  std::vector<std::string> args = {"-c", R"(exec "$0" "$@" >&-)", kProgram};
  for (auto& a : argsWith({})) args.push_back(a);
  Outcome o = quorvia::testing::runProgram("/bin/sh", args, env_, 20s);
  EXPECT_FALSE(o.killed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, std::string(kLaunchLineNotWrittenText) + "\n");
}

TEST_F(ModesTest, NoLoopbackPortIsFatal) {
  QUORVIA_REQUIRE_NETNS();
  testsupport::Netns ns("port");
  ASSERT_TRUE(ns.ok());
  // The namespace's only ephemeral port is taken, so a listener on port 0 cannot be opened.
  constexpr std::uint16_t kOnlyPort = 40000;
  int taken = ns.socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kOnlyPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket API takes the generic address type.
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  std::vector<std::string> args = {
      "-c",
      R"(ip netns exec "$0" sh -c 'echo "$0 $0" > /proc/sys/net/ipv4/ip_local_port_range && exec "$@"' )" +
          std::to_string(kOnlyPort) + R"( "$@")",
      ns.name(), kProgram};
  for (auto& a : argsWith({"-native"})) args.push_back(a);
  Outcome o = quorvia::testing::runProgram("/bin/sh", args, env_, 20s);
  ::close(taken);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, std::string(kPortUnavailableText) + "\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(manager_.requests().empty());
}

}  // namespace
}  // namespace quorvia::connect
