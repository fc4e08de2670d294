// The desktop app in a real window on a virtual display, against the real connector and
// against a stand-in that misbehaves on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvia/build_settings.hpp"
#include "tests/desktop/page_server.hpp"
#include "tests/desktop/session_bus.hpp"
#include "tests/desktop/x_display.hpp"
#include "tests/support/process.hpp"
#include "tests/support/running.hpp"

namespace quorvia::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Window searches compare the whole title, so a wait for the shorter alert title is not met by the
// control window, whose title begins with the same word.
const std::string kTitle = "Quorvia · Tavrel";
const std::string kAlertTitle = "Quorvia";
// Both lines are compared with all of standard output, line feed included, so one stray extra line
// from the app fails a test.
const std::string kPass = "Tavrel native WebKit startup and default-deny UI OK.\n";
const std::string kFail = "Tavrel native startup failed.\n";
// 64 lower-case hex digits, the form the launch line needs; the broken cases cut, lengthen or
// replace it.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A file that cannot be opened reads as an empty string, without an error. The log readers rely on
// this when nothing was written, and the /proc scans when a process ends between the listing and
// the read.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file when the
// function returns and a script written this way can be run.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines and an empty text gives none, so
// the size of the result is the number of complete records in a log.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every process whose command line mentions `needle`.
std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes; the check also keeps std::stoi from
    // throwing on the other names.
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    // The search covers the whole command line, so a path given as an argument counts as well as
    // the program itself. The app matches too while it runs from the folder that is searched for.
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Every process whose program (the first element of its command line) is `program`.
std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    // Arguments are separated by NUL bytes, so the text before the first one is the program, and
    // it has to be equal, not merely contained. A process that has gone, or has no command line,
    // reads as empty and does not match.
    if (cmdline.substr(0, cmdline.find('\0')) == program) found.push_back(std::stoi(name));
  }
  return found;
}

// Gives -1 when the process has ended, because its status then reads as empty. The leading line
// feed ties the match to the start of a line, and 7 is the length of the searched text, so the
// number starts right behind the tab; std::stoi stops at the end of that line.
pid_t parentOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nPPid:\t");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7));
}

// Waits at most `limit` for `holds` to become true.
template <typename Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit) {
  // The condition is tried before the clock is looked at, so it is tested at least once even with
  // a limit of zero, and once more after the last sleep.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The command line of the child of `parent` whose program is `program`, waiting at most `limit`
// for it. (The web engine's own processes are children of the app too.)
std::vector<std::string> childCommand(pid_t parent, const std::string& program,
                                      std::chrono::milliseconds limit) {
  // The scan comes before the deadline check, so /proc is searched at least once whatever the
  // limit is.
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string status = readFile(entry.path() / "status");
      // The line feed after the number keeps parent 12 from matching a child of 123. Entries of
      // /proc that are not processes have no readable status and drop out here as well, so this
      // loop needs no check for digits.
      if (status.find("\nPPid:\t" + std::to_string(parent) + "\n") == std::string::npos) continue;
      std::string cmdline = readFile(entry.path() / "cmdline");
      std::vector<std::string> args;
      for (std::size_t at = 0; at < cmdline.size();) {
        auto end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
      }
      // Between fork and exec a child still shows the command line of its parent, and a process
      // that has ended shows none. Neither matches, and the next round looks again.
      if (!args.empty() && args[0] == program) return args;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// The app in a folder of its own, as an install lays it out, with the connector it starts
// beside it, a private temporary folder, a private runtime folder (which the environment names
// only when a test asks for it) and a recording stand-in for the default browser.
class AppFolder {
 public:
  AppFolder() {
    fs::copy_file(QUORVIA_APP_PROGRAM, app());
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "run");
    // The XDG base directory specification asks for a runtime folder that only its owner can
    // enter; replacing the bits makes that hold whatever the umask is.
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data/applications");
    // The script appends its first argument as one line, so opened() can list the links in the
    // order in which the scripts wrote them. The log's path is written into the script and needs
    // nothing from the environment.
    writeFile(dir_ / "browser.sh",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + (dir_ / "opened.log") + "'\n");
    fs::permissions(dir_ / "browser.sh", fs::perms::owner_all);
    // The %u in the Exec line passes a single link as one argument, which the script sees as $1.
    writeFile(
        dir_ / "data/applications/quorvia-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + (dir_ / "browser.sh") +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // Makes the recording browser the default for both schemes. The entry and this list are found
    // because env() points XDG_DATA_HOME and XDG_CONFIG_HOME at these folders.
    writeFile(dir_ / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=quorvia-test-browser.desktop\n"
              "x-scheme-handler/https=quorvia-test-browser.desktop\n");
  }

  // Both variants go to the same name beside the app, and copy_file throws when the target exists,
  // so a test calls just one of the two, once, and before it starts the app.
  void useRealConnector() { fs::copy_file(QUORVIA_CONNECT_PROGRAM, dir_ / "quorvia-connect"); }
  void useStandIn() { fs::copy_file(QUORVIA_STANDIN_CONNECTOR, dir_ / "quorvia-connect"); }

  std::string app() const { return dir_ / "quorvia"; }
  std::string connector() const { return dir_ / "quorvia-connect"; }
  const std::string& path() const { return dir_.path(); }
  std::string runtimeDir() const { return dir_ / "run"; }

  // Without a runtime folder: the self-test's folder goes below the temporary folder.
  Environment env(const XServer& x) const {
    Environment env;
    env.set("DISPLAY", x.display());
    // With a Wayland display in the environment the app's toolkit could open its window there,
    // where the X searches of the tests would not find it.
    env.unset("WAYLAND_DISPLAY");
    env.unset("XDG_RUNTIME_DIR");
    env.set("TMPDIR", dir_ / "tmp");
    env.set("XDG_CONFIG_HOME", dir_ / "config");
    env.set("XDG_DATA_HOME", dir_ / "data");
    env.set("STANDIN_LOG", dir_ / "standin.log");
    // No session bus unless a test starts one of its own: the app never meets the user's bus,
    // and runs as it does where there is none.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus"));
    return env;
  }

  std::string standInLog() const { return readFile(dir_ / "standin.log"); }
  std::string standInArgs() const { return readFile(dir_ / "standin.log.args"); }
  bool standInStarted() const { return fs::exists(dir_ / "standin.log.args"); }
  std::vector<std::string> opened() const { return lines(readFile(dir_ / "opened.log")); }

  // Self-test folders that are still there, in the temporary or the runtime folder; the
  // parent "trelmo" itself stays.
  std::vector<fs::path> selfTestFolders() const {
    std::vector<fs::path> left;
    for (const char* parent : {"tmp/trelmo", "run/trelmo"}) {
      std::error_code ec;
      // The error_code form yields an empty range for a folder that does not exist, so a parent
      // that was never created counts as nothing left instead of throwing.
      for (const auto& e : fs::directory_iterator(dir_ / parent, ec)) left.push_back(e.path());
    }
    return left;
  }
  // The parent outlives the self-test's own folder, so after a run it still shows which base was
  // used: "tmp", or "run" when the runtime folder was given.
  bool selfTestParentExists(const std::string& base = "tmp") const {
    return fs::is_directory(dir_ / (base + "/trelmo"));
  }
  // The temporary folder's "trelmo" made by another user (nobody) before the app starts.
  void takeSharedParent() const {
    fs::create_directory(dir_ / "tmp/trelmo");
    fs::permissions(dir_ / "tmp/trelmo", fs::perms::owner_all, fs::perm_options::replace);
    // Giving a folder away needs root, so a test has to check for that before it calls this.
    EXPECT_EQ(::chown((dir_ / "tmp/trelmo").c_str(), 65534, 65534), 0);
  }

  // Processes started from this folder that still run: the connector or its stand-in.
  std::vector<pid_t> leftovers() const { return processesMentioning(dir_.path()); }

 private:
  TempDir dir_;
};

// Creates the folder on first use, so that a screenshot has somewhere to go; calling it again for
// an existing folder does no harm.
std::string artifact(const std::string& name) {
  fs::create_directories(QUORVIA_DESKTOP_ARTIFACTS);
  return std::string(QUORVIA_DESKTOP_ARTIFACTS) + "/" + name;
}

// GoogleTest builds a new fixture object for each test, so each one gets a display, an app folder
// and logs of its own and sees no windows or records of another test.
class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for the display.
    if (!x_.running()) GTEST_SKIP() << "no virtual display: Xvfb is not installed";
  }

  // Runs the app to its end.
  Outcome runApp(const std::vector<std::string>& args, const Environment& env,
                 std::chrono::milliseconds limit) {
    Running app(folder_.app(), args, env);
    auto outcome = app.wait(limit);
    EXPECT_TRUE(outcome.has_value()) << "the app did not end within the limit";
    // After a timeout the caller gets a default Outcome: the test has already failed by then, and
    // its further comparisons still have something to read.
    return outcome.value_or(Outcome{});
  }

  // Call this once the app has ended. The leftover search looks for the folder's path in command
  // lines, and a running app carries that path too.
  void expectNothingLeft() {
    EXPECT_TRUE(folder_.selfTestFolders().empty()) << "a self-test folder was left behind";
    EXPECT_TRUE(folder_.leftovers().empty()) << "a connector was left running";
  }

  XServer x_;
  AppFolder folder_;
};

TEST_F(DesktopAppTest, SelfTestPassesWithTheRealConnector) {
  folder_.useRealConnector();
  auto start = std::chrono::steady_clock::now();
  // The limit lies above the 25 seconds after which the self-test gives up, so a self-test that
  // hangs shows up as its own failure line and not as a timeout here.
  Outcome out = runApp({"--smoke-test"}, folder_.env(x_), 40s);
  EXPECT_EQ(out.out, kPass) << out.err;
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(folder_.selfTestParentExists()) << "the self-test ran in its own folder";
  expectNothingLeft();
  std::cout << "self-test took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
}

// Another user made the temporary folder's "trelmo" first, which the self-test refuses to use;
// with the user's private runtime folder the self-test runs there and passes all the same.
TEST_F(DesktopAppTest, SelfTestRunsInTheRuntimeFolderWhenTheSharedOneIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  folder_.useRealConnector();
  folder_.takeSharedParent();
  Environment env = folder_.env(x_);
  // env() names no runtime folder, so the taken folder is the only place this run can try.
  Outcome refused = runApp({"--smoke-test"}, env, 40s);
  EXPECT_EQ(refused.out, kFail) << "without a runtime folder the taken folder is refused";
  EXPECT_EQ(refused.status, 1);

  // Nothing else changes between the two runs, so the different result comes from the runtime
  // folder alone.
  env.set("XDG_RUNTIME_DIR", folder_.runtimeDir());
  Outcome out = runApp({"--smoke-test"}, env, 40s);
  EXPECT_EQ(out.out, kPass) << out.err;
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(folder_.selfTestParentExists("run")) << "the self-test ran in the runtime folder";
  // Looks below both bases, so the folder taken by the other user must have stayed empty too.
  expectNothingLeft();
}

struct BrokenStart {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores and refuses duplicates.
  std::string name;
  bool connector = true;  // false: no quorvia-connect beside the app
  std::string output;     // what the stand-in writes
  std::string mode = "stay";
};

class SelfTestFailureTest : public DesktopAppTest,
                            public ::testing::WithParamInterface<BrokenStart> {};

TEST_P(SelfTestFailureTest, EndsWithTheFailureLineAndLeavesNothing) {
  const BrokenStart& c = GetParam();
  // Without this copy the app finds no connector beside it, which is the case with the flag set to
  // false.
  if (c.connector) folder_.useStandIn();
  Environment env = folder_.env(x_);
  env.set("STANDIN_OUTPUT", c.output);
  env.set("STANDIN_MODE", c.mode);
  auto start = std::chrono::steady_clock::now();
  Outcome out = runApp({"--smoke-test"}, env, 40s);
  // 20 seconds is below the self-test's own limit of 25, so passing here shows that the app acted
  // on the bad start and did not just run out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "failed at once, not by the watchdog";
  EXPECT_EQ(out.out, kFail) << out.err;
  EXPECT_EQ(out.status, 1);
  expectNothingLeft();
  // With no connector there are no recorded arguments and no signal to check. That the parent
  // folder is missing shows that the app gave up before it created anything.
  if (!c.connector) {
    EXPECT_FALSE(folder_.selfTestParentExists()) << "the folder comes after the connector lookup";
    return;
  }
  // The connector got the self-test's private identity folder and the dead management port.
  std::regex args("--native --parent-pid [0-9]+ --data " + folder_.path() +
                  "/tmp/trelmo/tavrel-smoke-[0-9a-f-]{36}/identity --dev-api http://127.0.0.1:1\n");
  // regex_match has to cover the whole text, so an additional, missing or reordered argument fails
  // as well.
  EXPECT_TRUE(std::regex_match(folder_.standInArgs(), args)) << folder_.standInArgs();
  if (c.mode == "stay") {
    EXPECT_EQ(folder_.standInLog(), "TERM\n") << "stopped with SIGTERM";
  }
}

// A well-formed launch line without its line feed, for cases that append something. It is built
// from kToken and so has to be defined after it in this file, since globals are initialised in
// that order.
const std::string kLine = "http://127.0.0.1:4711/#" + kToken;

// A case that writes a launch line departs from the good form in one point, so its name tells
// which rule was broken. Fragment63 drops the first of the 64 digits and Fragment65 adds a 0. In
// LongerThan2048Bytes the line is 23 characters of address, 64 of token and 3000 more, 3087 in
// all.
INSTANTIATE_TEST_SUITE_P(
    BrokenStarts, SelfTestFailureTest,
    ::testing::Values(
        BrokenStart{"NoConnector", false, "", "stay"}, BrokenStart{"ExitsAtOnce", true, "", "exit"},
        BrokenStart{"ClosesItsOutputSilently", true, "", "close"},
        BrokenStart{"Fragment63", true, "http://127.0.0.1:4711/#" + kToken.substr(1) + "\n",
                    "stay"},
        BrokenStart{"Fragment65", true, kLine + "0\n", "stay"},
        BrokenStart{"UpperCaseToken", true, "http://127.0.0.1:4711/#" + std::string(64, 'A') + "\n",
                    "stay"},
        BrokenStart{"NoFragment", true, "http://127.0.0.1:4711/\n", "stay"},
        BrokenStart{"OtherPath", true, "http://127.0.0.1:4711/index.html#" + kToken + "\n", "stay"},
        BrokenStart{"NoPort", true, "http://127.0.0.1/#" + kToken + "\n", "stay"},
        BrokenStart{"Query", true, "http://127.0.0.1:4711/?a=1#" + kToken + "\n", "stay"},
        BrokenStart{"UserAndPassword", true, "http://u:p@127.0.0.1:4711/#" + kToken + "\n", "stay"},
        BrokenStart{"Https", true, "https://127.0.0.1:4711/#" + kToken + "\n", "stay"},
        BrokenStart{"Localhost", true, "http://localhost:4711/#" + kToken + "\n", "stay"},
        BrokenStart{"NotUtf8", true, "http://127.0.0.1:4711/#" + kToken + "\\0377\n", "stay"},
        BrokenStart{"LongerThan2048Bytes", true, kLine + std::string(3000, 'a') + "\n", "stay"},
        // A well-formed line where no page answers: the page load fails before it begins.
        BrokenStart{"NothingServesThePage", true, "http://127.0.0.1:1/#" + kToken + "\n", "stay"}),
    [](const auto& param) { return param.param.name; });

TEST_F(DesktopAppTest, SelfTestGivesUpAfter25Seconds) {
  folder_.useStandIn();  // writes nothing and keeps running
  auto start = std::chrono::steady_clock::now();
  // The limit is higher than the 40 seconds checked below, so a late end is still measured and
  // reported as a duration.
  Outcome out = runApp({"--smoke-test"}, folder_.env(x_), 60s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.out, kFail);
  EXPECT_EQ(out.status, 1);
  // The lower bound shows that the app really waited and did not fail early for another reason;
  // the upper one leaves room for starting up and for stopping the connector, as the clock runs
  // from before the launch.
  EXPECT_GE(took, 24s);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(folder_.standInLog(), "TERM\n");
  expectNothingLeft();
}

// A page that passes the self-test's check, and the ways to spoil it.
struct CheckedPage {
  std::string name;
  std::string html;
  bool passes;
  std::string after = "\n";  // what the stand-in writes after the launch line
  std::string mode = "stay";
};

// The defaults make a page that passes, and each parameter spoils one thing. An empty `open`
// leaves out the disabled attribute, so that button is enabled. An empty `script` leaves the token
// in the address, which the default script takes out with replaceState.
std::string page(const std::string& title = "Tavrel", const std::string& extra = "",
                 const std::string& open = "disabled", const std::string& lan = "Koppeln",
                 const std::string& script = "history.replaceState(null, '', '/');") {
  return "<!doctype html><title>" + title + "</title><button id=connect>c</button>" +
         "<button id=open " + open + ">o</button><p id=lan>Nach dem " + lan + " verbunden.</p>" +
         extra + "<script>" + script + "</script>";
}

// Here the launch line is good in each case, so the result depends on the page behind it and on
// how the output goes on after the line.
class PageCheckTest : public DesktopAppTest, public ::testing::WithParamInterface<CheckedPage> {};

TEST_P(PageCheckTest, DecidesTheSelfTest) {
  const CheckedPage& c = GetParam();
  // The server has to exist before the environment is filled in, because its port becomes part of
  // the launch line. It answers any request with the same page.
  PageServer server([&](const std::string&) { return c.html; });
  folder_.useStandIn();
  Environment env = folder_.env(x_);
  env.set("STANDIN_OUTPUT",
          "http://127.0.0.1:" + std::to_string(server.port()) + "/#" + kToken + c.after);
  env.set("STANDIN_MODE", c.mode);
  Outcome out = runApp({"--smoke-test"}, env, 40s);
  EXPECT_EQ(out.out, c.passes ? kPass : kFail) << out.err;
  EXPECT_EQ(out.status, c.passes ? 0 : 1);
  // A browser does not send the fragment to the server, so the request for the launch address
  // arrives as plain "/" without the token. This check separates a page that was judged from a
  // launch line that was turned down.
  const auto targets = server.targets();
  EXPECT_TRUE(!targets.empty() && targets.front() == "/")
      << "the launch line was accepted and loaded";
  EXPECT_EQ(folder_.standInLog(), "TERM\n");
  expectNothingLeft();
}

// The two variants of the output that still pass show that the end of output completes a line
// without a line feed, and that text after the first line does not matter. CheckScriptThrows first
// clears the address like a good page, so that the throwing lookup is its one fault.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageCheckTest,
    ::testing::Values(
        CheckedPage{"UnpairedControlPage", page(), true, "\n", "stay"},
        CheckedPage{"LineWithoutLineFeedAtEndOfOutput", page(), true, "", "close"},
        CheckedPage{"MoreLinesAfterTheLaunchLine", page(), true, "\nmore\nlines\n", "stay"},
        CheckedPage{"TokenStillInTheAddress", page("Tavrel", "", "disabled", "Koppeln", ""), false,
                    "\n", "stay"},
        CheckedPage{"TitleWithoutTavrel", page("Quorvia"), false, "\n", "stay"},
        CheckedPage{"InstanceButtonEnabled", page("Tavrel", "", ""), false, "\n", "stay"},
        CheckedPage{"NetworkTextOfAPairedClient", page("Tavrel", "", "disabled", "Freigeben"),
                    false, "\n", "stay"},
        CheckedPage{"ApproveElement", page("Tavrel", "<button id=approve>a</button>"), false, "\n",
                    "stay"},
        CheckedPage{"InternalElement", page("Tavrel", "<div id=internal></div>"), false, "\n",
                    "stay"},
        CheckedPage{"CheckScriptThrows",
                    page("Tavrel", "", "disabled", "Koppeln",
                         "history.replaceState(null, '', '/');"
                         "document.getElementById = () => { throw new Error('no'); };"),
                    false, "\n", "stay"}),
    [](const auto& param) { return param.param.name; });

TEST_F(DesktopAppTest, ShowsTheControlPageAndStopsTheConnectorWhenTheWindowCloses) {
  folder_.useRealConnector();
  Running app(folder_.app(), {}, folder_.env(x_));
  ASSERT_TRUE(x_.waitForWindow(kTitle, 20s));
  auto child = childCommand(app.pid(), folder_.path() + "/quorvia-connect", 10s);
  // The whole command is compared: a normal start passes neither the --data folder nor the
  // --dev-api address that the self-test adds.
  EXPECT_EQ(child, (std::vector<std::string>{folder_.path() + "/quorvia-connect", "--native",
                                             "--parent-pid", std::to_string(app.pid())}));
  std::this_thread::sleep_for(2s);  // the page's first state answer
  // The picture is kept for people to look at; the test checks that it could be taken, not what it
  // shows.
  EXPECT_TRUE(x_.screenshot(artifact("control-page.png")));

  ASSERT_TRUE(x_.closeWindow(kTitle));
  auto out = app.wait(15s);
  ASSERT_TRUE(out.has_value()) << "closing the window quits the app";
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->out, "") << "only the self-test writes to standard output";
  EXPECT_TRUE(folder_.leftovers().empty()) << "the connector ends with the app";
}

TEST_F(DesktopAppTest, StartFailureShowsTheAlertAndStopsTheConnector) {
  folder_.useStandIn();
  Environment env = folder_.env(x_);
  env.set("STANDIN_OUTPUT", "http://localhost:4711/#" + kToken + "\n");
  Running app(folder_.app(), {}, env);
  ASSERT_TRUE(x_.waitForWindow(kAlertTitle, 20s));
  EXPECT_TRUE(x_.screenshot(artifact("start-failure.png")));
  ASSERT_TRUE(x_.closeWindow(kAlertTitle));  // dismissing the alert quits the app
  auto out = app.wait(15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(folder_.standInLog(), "TERM\n");
  EXPECT_TRUE(folder_.leftovers().empty());
}

// The page drives the web view: links through "openURL", frames and navigations elsewhere.
// It ends by navigating to "/done" on its own origin, which is allowed.
std::string drivingPage(std::uint16_t other) {
  // The links carry 64 hex digits as their code; the test builds the same string again for its
  // expected list, so the two have to stay alike.
  const std::string hex(64, 'c');
  const std::string portal = std::string("https://") + settings::kPortalHost;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other);
  // Wraps a text in quotes for the script without escaping anything, so it suits texts free of
  // quotes, backslashes and line breaks.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // The two good links go first, then near misses: an explicit port, a capital letter, a query, a
  // 65th digit, another scheme or host, the page's own origin, another path or no fragment. Values
  // that are not strings follow. The pauses let one navigation attempt settle before the next
  // replaces it, and "/done" comes last, so its request shows that everything before it was tried.
  return "<!doctype html><title>drive</title><body><script>\n"
         "const wait = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "const post = (v) => window.webkit.messageHandlers.openURL.postMessage(v);\n"
         "(async () => {\n"
         "  history.replaceState(null, '', '/');\n"
         "  post(" +
         q(portal + "/connect#code=" + hex) +
         ");\n"
         "  post(" +
         q(elsewhere + "/#" + hex) +
         ");\n"
         "  for (const bad of [" +
         q(portal + ":443/connect#code=" + hex) + "," + q(portal + "/Connect#code=" + hex) + "," +
         q(portal + "/connect?x=1#code=" + hex) + "," + q(portal + "/connect#code=" + hex + "0") +
         "," + q("http://" + std::string(settings::kPortalHost) + "/connect#code=" + hex) + "," +
         q("https://evil.example/connect#code=" + hex) + "," + "location.origin + '/#" + hex +
         "'," + q(elsewhere + "/index.html#" + hex) + "," + q(elsewhere + "/") + "," +
         q("file:///etc/passwd") +
         "]) post(bad);\n"
         "  post(42); post({ url: " +
         q(portal + "/connect#code=" + hex) +
         " }); post(null);\n"
         "  for (const src of [" +
         q(elsewhere + "/frame") +
         ", '/frame']) {\n"
         "    const f = document.createElement('iframe'); f.src = src; document.body.append(f);\n"
         "  }\n"
         "  await wait(1000);\n"
         "  window.open('/popup');\n"
         "  location.href = " +
         q(elsewhere + "/navigation") +
         ";\n"
         "  await wait(1000);\n"
         "  location.href = location.origin.replace('127.0.0.1', 'localhost') + '/localhost';\n"
         "  await wait(1000);\n"
         "  location.href = '/query?x=1';\n"
         "  await wait(1000);\n"
         "  location.href = '/done';\n"
         "})();\n"
         "</script>";
}

TEST_F(DesktopAppTest, KeepsTheViewOnItsOriginAndOpensOnlyTheTwoLinkKinds) {
  // This server is there to be left alone. The good link to its port is merely logged by the
  // recording browser, so any request it sees came from the app's own web view.
  PageServer other([](const std::string&) { return std::string("<p>elsewhere</p>"); });
  // Built once, after the other server has its port, and declared before the page server, whose
  // handler refers to it.
  const std::string html = drivingPage(other.port());
  PageServer pageServer([&](const std::string& target) {
    // Other targets get a small page of their own, so a refused address would be served and
    // recorded if the view did ask for it.
    return target == "/" ? html : std::string("<p>") + target + "</p>";
  });
  folder_.useStandIn();
  Environment env = folder_.env(x_);
  env.set("STANDIN_OUTPUT",
          "http://127.0.0.1:" + std::to_string(pageServer.port()) + "/#" + kToken + "\n");
  Running app(folder_.app(), {}, env);
  // The last step of the driving script; once it arrives, the frames, the popup and the other
  // navigations have all been attempted.
  ASSERT_TRUE(pageServer.waitFor("/done", 30s)) << "the page's own navigations are allowed";

  // The browser stand-in is started asynchronously; wait for both links, then a little more for
  // any that should not come.
  const std::string hex(64, 'c');
  std::vector<std::string> expected{
      std::string("https://") + settings::kPortalHost + "/connect#code=" + hex,
      "http://127.0.0.1:" + std::to_string(other.port()) + "/#" + hex};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (folder_.opened().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  auto opened = folder_.opened();
  // Each link starts a browser script of its own, and two of them may write in either order, so
  // both lists are sorted before they are compared. A link opened twice still makes them differ.
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);

  EXPECT_TRUE(other.targets().empty()) << "a frame or navigation reached another port: "
                                       << ::testing::PrintToString(other.targets());
  auto seen = pageServer.targets();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/frame"), seen.end())
      << "a frame on the page's own origin loads";
  // Loads of these three would arrive at this same server, also the one through the name
  // localhost, which is the loopback host with the same port. Their absence shows that the view
  // stopped them.
  for (const char* refused : {"/localhost", "/query?x=1", "/popup"}) {
    EXPECT_EQ(std::find(seen.begin(), seen.end(), refused), seen.end()) << refused;
  }

  ASSERT_TRUE(x_.closeWindow(kTitle));
  auto out = app.wait(15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 0);
  // The process number in the record is the app's own, and nothing follows it, as in any start
  // without the self-test.
  EXPECT_EQ(folder_.standInArgs(), "--native --parent-pid " + std::to_string(app.pid()) + "\n");
  EXPECT_EQ(folder_.standInLog(), "TERM\n") << "closing the window stops the connector";
  EXPECT_TRUE(folder_.leftovers().empty());
}

// Launches of one user: one display and one session bus.
class SingleInstanceTest : public DesktopAppTest {
 protected:
  void SetUp() override {
    DesktopAppTest::SetUp();
    // GTEST_SKIP returns from the function it stands in, here the base SetUp, so this one has to
    // look for itself before it goes on.
    if (IsSkipped()) return;
    if (!bus_.running()) GTEST_SKIP() << "no session bus: dbus-daemon is not installed";
    env_ = folder_.env(x_);
    // Replaces the address that leads nowhere from env(), so the launches of a test can find each
    // other on this private bus.
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    folder_.useRealConnector();
  }

  // Starts the app that the later launches meet, and covers its window with one of the
  // test's own that has the focus.
  void startFirst() {
    // Held in an optional because the environment and the connector are ready only after SetUp.
    // The assertions here end just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    first_.emplace(folder_.app(), std::vector<std::string>{}, env_);
    ASSERT_TRUE(x_.waitForWindow(kTitle, 20s));
    // Waits until the connector runs, so that a later count of connectors cannot be taken before
    // the first one is there.
    ASSERT_FALSE(childCommand(first_->pid(), folder_.connector(), 10s).empty());
    // Created after the app's window is up, so that it lies above it. The check that follows sets
    // the starting point: a window found in front later must have been raised since.
    cover_.emplace(x_);
    ASSERT_TRUE(cover_->inFront());
  }

  // Closing the window ends the first app and its connector.
  void closeFirst() {
    // Works while the window is covered as well, because the search asks whether it is mapped and
    // not whether it can be seen.
    ASSERT_TRUE(x_.closeWindow(kTitle));
    auto out = first_->wait(15s);
    ASSERT_TRUE(out.has_value()) << "closing the window quits the app";
    EXPECT_EQ(out->status, 0);
    EXPECT_TRUE(folder_.leftovers().empty()) << "the connector ends with the app";
  }

  // Members are destroyed in reverse order, so the covering window and the first app go before the
  // bus, and the display of the base class goes after them all.
  SessionBus bus_;
  Environment env_;
  std::optional<Running> first_;
  std::optional<CoveringWindow> cover_;
};

TEST_F(SingleInstanceTest, ASecondLaunchBringsTheWindowToTheFrontAndStartsNoConnector) {
  ASSERT_NO_FATAL_FAILURE(startFirst());

  auto start = std::chrono::steady_clock::now();
  Outcome second = runApp({}, env_, 15s);
  // runApp returns when the second process has ended, so this time covers its whole life. Had it
  // become an app of its own, it would have stayed open until the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "handed over at once";
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");

  // The first app raises its window in its own time, possibly after the second process has ended,
  // so the state is polled.
  EXPECT_TRUE(eventually([&] { return x_.inFront(kTitle); }, 5s))
      << "the running app brought its window to the front";
  EXPECT_EQ(x_.countWindows(kTitle), 1);
  // Looks for the program and not for a mention of the folder, which would also find the first
  // app.
  auto connectors = processesRunning(folder_.connector());
  // Has to stop the test on failure, because front() below needs an element.
  ASSERT_EQ(connectors.size(), 1u) << "one connector";
  EXPECT_EQ(parentOf(connectors.front()), first_->pid()) << "the first launch's";
  EXPECT_TRUE(first_->alive());

  closeFirst();
}

TEST_F(SingleInstanceTest, ASelfTestRunsOnItsOwnBesideTheRunningApp) {
  ASSERT_NO_FATAL_FAILURE(startFirst());

  Outcome out = runApp({"--smoke-test"}, env_, 40s);
  EXPECT_EQ(out.out, kPass) << out.err;
  EXPECT_EQ(out.status, 0);
  // Checks just the folders: the fuller check for leftovers would find the first app and its
  // connector, which are meant to be running.
  EXPECT_TRUE(folder_.selfTestFolders().empty());

  // The cover was in front before the self-test ran, so a self-test handed over to the running app
  // would show as that app's window on top.
  EXPECT_TRUE(cover_->inFront()) << "the self-test left the running app's window where it was";
  EXPECT_EQ(x_.countWindows(kTitle), 1);
  EXPECT_EQ(processesRunning(folder_.connector()).size(), 1u)
      << "the self-test's connector has ended, the app's runs on";
  EXPECT_TRUE(first_->alive());

  closeFirst();
}

}  // namespace
}  // namespace quorvia::testing
