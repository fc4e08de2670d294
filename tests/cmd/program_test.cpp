// Runs the built quorvia-connect binary and looks at what it leaves behind: standard output,
// standard error, exit status and the data folder. Every run gets a data folder (or a HOME)
// inside a temporary folder, so nothing reaches the real home directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/quorvia-connect/modes.hpp"
#include "cmd/quorvia-connect/options.hpp"
#include "cmd/quorvia-connect/startup.hpp"
#include "internal/base/error.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/ethernet.hpp"
#include "tavrel/manager.hpp"
#include "tests/support/management_double.hpp"
#include "tests/support/process.hpp"
#include "tests/support/program_fixture.hpp"

namespace quorvia::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvia::testing::Answer;
using quorvia::testing::Environment;
using quorvia::testing::ManagementDouble;
using quorvia::testing::Outcome;

const std::string kProgram = QUORVIA_CONNECT_PROGRAM;
const std::string kIdentityFile = "desktop-identity.json";

std::string line(const std::string& text) {
  return text + "\n";
}

// The code is inserted without any escaping, so the expected line holds the very bytes the
// management double returned. For the code "1" the line ends in /connect#code=1 and a newline.
std::string linkLine(const std::string& code) {
  return std::string("https://") + settings::kPortalHost + "/connect#code=" + code + "\n";
}

// Returns the permission bits only: 0100600 for a regular file becomes 0600. A missing path gives
// 0, so comparing with a real mode also proves that the path exists. lstat looks at a symbolic
// link itself, not at its target.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode) & 07777u;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file is still there.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port with nobody listening: bound once, then released.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket API takes the generic address type.
  auto* generic = reinterpret_cast<sockaddr*>(&addr);
  EXPECT_EQ(::bind(fd, generic, len), 0);
  // The port was left at 0 for bind, which lets the system choose a free one; the chosen number
  // has to be read back before the socket is closed. As listen is never called, a connection to it
  // is refused.
  EXPECT_EQ(::getsockname(fd, generic, &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ProgramTest : public quorvia::testing::ProgramFixture {
 protected:
  Outcome run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    return quorvia::testing::runProgram(kProgram, args, env_, limit);
  }

  // Runs with -data pointing at `data` in front of `args`.
  Outcome runWithData(const std::string& data, std::vector<std::string> args,
                      std::chrono::milliseconds limit = 20s) {
    // The folder goes in front because parsing stops at the first plain word, and a -data placed
    // behind one would be ignored.
    args.insert(args.begin(), {"-data", data});
    return run(args, limit);
  }

  // Both streams are compared exactly, so one additional line of diagnostics fails the test just
  // as a wrong text does.
  static void expectFatal(const Outcome& o, const std::string& text) {
    EXPECT_FALSE(o.killed);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, line(text));
    EXPECT_EQ(o.out, "");
  }
};

struct ArgsCase {
  std::vector<std::string> args;
  std::string want;
};

TEST_F(ProgramTest, ServiceActionsAreRefusedBeforeFolderIdentityOrNetwork) {
  ManagementDouble manager;
  manager.answer("/api/device/start", Answer::json(R"({"state":"pending","code":"c"})"));
  const std::string closed = kClosedText;
  const std::string service = tavrel::kServiceLinuxOnlyText;
  // The LAN port options win over -install-service in either order on the command line, as the two
  // mixed rows show.
  const std::vector<ArgsCase> cases = {
      {{"-prepare-lan-port"}, closed},
      {{"--withdraw-lan-port=true"}, closed},
      {{"-install-service"}, service},
      {{"-prepare-lan-port", "-install-service"}, closed},
      {{"-install-service", "-withdraw-lan-port"}, closed},
      {{"-install-service", "-native"}, service},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // With pairing asked for and a working manager, only an early refusal keeps the network quiet.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-pair", "-dev-api", manager.origin()});
    // Each case gets a folder name of its own, data0, data1 and so on, so a folder left by one
    // case cannot affect the check of another.
    std::string data = tmp_ / ("data" + std::to_string(n++));
    expectFatal(runWithData(data, args), c.want);
    EXPECT_FALSE(fs::exists(data));

    // Without HOME the data folder could not be settled, so that step has not been reached.
    Environment saved = env_;
    env_.unset("HOME");
    expectFatal(run(c.args), c.want);
    // Puts HOME back for the next case, whose first run is meant to differ from its second in
    // having one.
    env_ = saved;
  }
  // Checked once after the loop, so it covers the runs of all cases.
  EXPECT_TRUE(manager.requests().empty());
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(ProgramTest, HelpAndOptionErrorsGoToStandardErrorWithTheListing) {
  const std::string usage = usageText(kProgram);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage},
      {{"--help", "-nope"}, 0, usage},
      {{"-pair", "-nope"}, 2, "flag provided but not defined: \"-nope\"\n" + usage},
      {{"-parent-pid=x"}, 2, "invalid value \"x\" for flag -parent-pid: parse error\n" + usage},
      {{"-pair=maybe"}, 2, "invalid boolean value \"maybe\" for -pair: parse error\n" + usage},
      {{"-data"}, 2, "flag needs an argument: -data\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // These runs have no -data, so a default folder would have appeared below home. Its absence
  // shows that the options are settled before any folder is created.
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(ProgramTest, NoUserDirectoryWithoutDataOption) {
  env_.unset("HOME");
  expectFatal(run({"-pair"}), kNoUserDirText);
  // An empty HOME counts as none; it must not turn the default folder into a path relative to the
  // working directory.
  env_.set("HOME", "");
  expectFatal(run({}), kNoUserDirText);
}

TEST_F(ProgramTest, DefaultDataFolderLiesInTheUserConfigurationDirectory) {
  // -pair -native passes start-up completely, then stops without touching the network.
  expectFatal(run({"-pair", "-native"}), kPairingRefusedText);
  // The expected base is chosen with the same currentPlatform that the program's code offers,
  // while the part below it is the same on both branches.
  const std::string config = currentPlatform() == Platform::macOS
                                 ? tmp_ / "home/Library/Application Support"
                                 : tmp_ / "home/.config";
  const std::string folder = config + "/Quorvia/tavrel";
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/" + kIdentityFile), 0600u);
}

// Covers a folder that others may read, a file where the folder should be, and an identity with
// unusable content. All end with the same general text, and what was found on disk must stay as it
// was.
TEST_F(ProgramTest, UnusableIdentityIsReportedWithoutTheStoreDetail) {
  const std::string text = kIdentityUnavailableText;

  std::string open = tmp_ / "open";
  // The mode is set by a separate chmod, since the one given at creation depends on the umask of
  // the test run.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  expectFatal(runWithData(open, {}), text);
  EXPECT_EQ(modeOf(open), 0755u);  // never repaired
  EXPECT_FALSE(fs::exists(open + "/" + kIdentityFile));

  std::string file = tmp_ / "file";
  std::ofstream(file) << "x";
  expectFatal(runWithData(file, {}), text);
  EXPECT_EQ(readFile(file), "x");

  std::string broken = tmp_ / "broken";
  fs::create_directory(broken);
  ::chmod(broken.c_str(), 0700);
  // Folder and file get the accepted modes 0700 and 0600, which leaves the content as the only
  // reason for refusal. The run below also passes -pair -native, so had the identity been
  // accepted, the pairing refusal would appear instead.
  std::ofstream(broken + "/" + kIdentityFile) << R"({"installation":"zz"})";
  ::chmod((broken + "/" + kIdentityFile).c_str(), 0600);
  expectFatal(runWithData(broken, {"-pair", "-native"}), text);
  EXPECT_EQ(readFile(broken + "/" + kIdentityFile), R"({"installation":"zz"})");
}

TEST_F(ProgramTest, ManagerFailureComesAfterTheIdentityAndBeforePairingChecks) {
  const std::string devOrigin = tavrel::kDevOriginText;
  // The rows vary the scheme, the host name and a trailing slash. The last one also asks for a
  // refused pairing, so getting the origin text shows that the manager is checked first.
  const std::vector<ArgsCase> cases = {
      {{"-dev-api", "https://127.0.0.1:1"}, devOrigin},
      {{"-dev-api=http://localhost:1", "-headless"}, devOrigin},
      {{"-pair", "-native", "-dev-api", "http://127.0.0.1:1/"}, devOrigin},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string data = tmp_ / ("data" + std::to_string(n++));
    expectFatal(runWithData(data, c.args), c.want);
    // The run failed, yet the identity file exists, which places the identity before the manager
    // in the start-up order.
    EXPECT_EQ(modeOf(data + "/" + kIdentityFile), 0600u);
  }
  // An identity failure is reported before the manager is looked at.
  std::string open = tmp_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0750);
  // Three things are wrong at once here: the folder mode, the origin and the pairing combination.
  // Only the first step to fail is reported.
  expectFatal(runWithData(open, {"-pair", "-native", "-dev-api", "ftp://x"}),
              kIdentityUnavailableText);
}

TEST_F(ProgramTest, PairingRefusesHeadlessAndNativeWithoutAskingTheServer) {
  ManagementDouble manager;
  // The double would hand out a code if asked, so the empty request list at the end comes from the
  // refusal and not from a server that could not answer.
  manager.answer("/api/device/start", Answer::json(R"({"state":"pending","code":"c"})"));
  const std::vector<std::vector<std::string>> cases = {
      {"-pair", "-native"},
      {"-headless", "--pair"},
      {"-pair", "-native", "-headless", "-parent-pid", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-dev-api", manager.origin()});
    expectFatal(runWithData(tmp_ / "data", all), kPairingRefusedText);
  }
  EXPECT_TRUE(manager.requests().empty());
}

TEST_F(ProgramTest, PairingPrintsExactlyTheLinkWithTheCodeAsReturned) {
  // Neither length nor alphabet is restricted: one character, 500 characters and mixed punctuation
  // all have to come out unchanged.
  const std::vector<std::string> codes = {
      std::string(64, 'f'),
      "1",
      std::string(500, 'a'),
      "A-b_c.9",
  };
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    // A new double for each code starts its request list empty, so exactly one request can be
    // expected every time.
    ManagementDouble manager;
    manager.answer("/api/device/start",
                   Answer::json(R"({"state":"pending","code":")" + code + R"(","x":1})"));
    Outcome o = runWithData(tmp_ / "data", {"-pair", "-dev-api", manager.origin()});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, linkLine(code));
    EXPECT_EQ(o.err, "");
    auto requests = manager.requests();
    // Has to end the test on failure, because the first element is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/device/start");
  }
}

TEST_F(ProgramTest, PairingFailsWhenTheLinkCannotBeWritten) {
  ManagementDouble manager;
  manager.answer("/api/device/start", Answer::json(R"({"state":"pending","code":"c0de"})"));
  // The shell closes standard output before it becomes the program.
  Outcome o = quorvia::testing::runProgram("/bin/sh",
                                           {"-c", R"(exec "$0" "$@" >&-)", kProgram, "-data",
                                            tmp_ / "data", "-pair", "-dev-api", manager.origin()},
                                           env_, 20s);
  expectFatal(o, kLinkNotWrittenText);
  // The one request shows that the code had been fetched and that the run failed only at writing
  // the link.
  EXPECT_EQ(manager.requests().size(), 1u);
}

TEST_F(ProgramTest, PairingFailureIsFatalWithTheManagerText) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  // A refusing status is named in the text with its number, and a body that is not JSON gets the
  // bad answer text. A redirect is reported as unreachable, the same text as for the closed port
  // below.
  const std::vector<Case> cases = {
      {"denied", Answer::empty(403), "Verwaltung verweigert Anfrage (403)"},
      {"not JSON", Answer::json("pending"), tavrel::kBadAnswerText},
      {"redirect", Answer::redirect("http://127.0.0.1:1/"), tavrel::kUnreachableText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagementDouble manager;
    manager.answer("/api/device/start", c.answer);
    expectFatal(runWithData(tmp_ / "data", {"-pair", "-dev-api", manager.origin()}), c.want);
  }

  std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  expectFatal(runWithData(tmp_ / "data", {"-pair", "-dev-api", closed}), tavrel::kUnreachableText);
}

TEST_F(ProgramTest, PairingWithAServerThatNeverAnswersEndsWithinTheLimit) {
  ManagementDouble manager;
  manager.answer("/api/device/start", Answer::hang());
  auto begin = std::chrono::steady_clock::now();
  // The run limit of 30 s lies above the 20 s checked below, so a slow run is still measured and
  // reported as too slow rather than cut off at the same moment.
  Outcome o = runWithData(tmp_ / "data", {"-pair", "-dev-api", manager.origin()}, 30s);
  auto took = std::chrono::steady_clock::now() - begin;
  expectFatal(o, tavrel::kUnreachableText);
  // The request gives up after 8 s; the margin is for sanitizer builds on a busy machine.
  EXPECT_LT(took, 20s);
  // One request in all: the program does not try again after giving up, which would multiply the
  // waiting time.
  EXPECT_EQ(manager.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvia::connect
