/*
 * Checks the desktop shell's start-up and self-test logic without opening a window: reading the
 * launch line byte by byte, deciding what to do with it, and the self-test's identifiers, folders
 * and verdict. The folder tests chain three calls: selfTestBase picks a base folder,
 * selfTestDirectory builds the path below it, and createPrivateDirectory makes that path or
 * refuses. Table cases get fresh objects or temporary folders, so that no case sees what another
 * left behind. Cases that hand a folder to another user run only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/launch_line.hpp"
#include "desktop/shell/self_test.hpp"
#include "tests/support/process.hpp"

namespace quorvia::desktop {
namespace {

namespace fs = std::filesystem;
using quorvia::testing::TempDir;

// Feeds bytes the way the shell reads them: one at a time, while the reader wants more.
struct Fed {
  std::string line;
  std::size_t taken = 0;  // bytes taken out of the pipe
};

// Running out of bytes stands for the end of the pipe. The size test has to come before the index,
// because a reader that has seen no line feed still wants more at that point.
Fed feed(const std::string& output) {
  LaunchLineReader reader;
  Fed fed;
  while (reader.wantsMore() && fed.taken < output.size()) reader.add(output[fed.taken++]);
  fed.line = reader.line();
  return fed;
}

TEST(LaunchLineReaderTest, TakesTheFirstLineAndNothingAfterIt) {
  const std::string line = "http://127.0.0.1:4711/#" + std::string(64, 'a');
  struct Case {
    std::string name, output, line;
    std::size_t taken;
  };
  // The taken count includes the line feed but nothing behind it: "abc\r\n" gives the line "abc\r"
  // with 5 bytes taken. Bytes that are not valid UTF-8 empty the whole line, yet they still count
  // as taken: 19 characters of address, one \xff and the line feed make 21.
  const std::vector<Case> cases{
      {"a line", line + "\n", line, line.size() + 1},
      {"more lines after it stay in the pipe", line + "\nsecond\nthird\n", line, line.size() + 1},
      {"end of output without a line feed", line, line, line.size()},
      {"nothing at all", "", "", 0},
      {"a lone line feed is an empty line", "\n", "", 1},
      {"empty pieces are dropped", "\n\nx", "", 1},
      {"a carriage return stays in the line", "abc\r\n", "abc\r", 5},
      {"bytes that are not UTF-8", "http://127.0.0.1:1/\xff\n", "", 21},
      {"a cut UTF-8 sequence", "abc\xc3", "", 4},
      {"UTF-8 text", "\xc3\xa4\n", "\xc3\xa4", 3},
  };
  for (const auto& c : cases) {
    Fed fed = feed(c.output);
    EXPECT_EQ(fed.line, c.line) << c.name;
    EXPECT_EQ(fed.taken, c.taken) << c.name;
  }
}

TEST(LaunchLineReaderTest, StopsAt2048Bytes) {
  // With no line feed within the limit, the reader stops and still returns what it has: of the
  // 5001 bytes offered, 2048 are taken and all of them form the line.
  std::string longLine(5000, 'x');
  Fed fed = feed(longLine + "\n");
  EXPECT_EQ(fed.taken, 2048u);
  EXPECT_EQ(fed.line, std::string(2048, 'x'));

  // A line feed as the 2048th byte ends the line there; the 2049th byte is never read.
  Fed exact = feed(std::string(2047, 'y') + "\nz");
  EXPECT_EQ(exact.taken, 2048u);
  EXPECT_EQ(exact.line, std::string(2047, 'y'));
}

// The launch line as the main thread gets it, before and after the app has begun to quit: the
// empty line of a connector stopped by quitting must not become a start-up alert.
TEST(StartupTest, QuittingIgnoresTheLaunchLineAndReportsNoFailure) {
  const std::string page = "http://127.0.0.1:4711/#" + std::string(64, 'a');
  struct Case {
    const char* name;
    bool quitting;
    std::string line;
    LineAction action;
  } cases[] = {
      {"a page address", false, page, LineAction::load},
      {"the empty line of an ended connector", false, "", LineAction::fail},
      {"a rejected line", false, "http://localhost:4711/#" + std::string(64, 'a'),
       LineAction::fail},
      {"a page address while quitting", true, page, LineAction::ignore},
      {"the empty line while quitting", true, "", LineAction::ignore},
      {"a rejected line while quitting", true, "not a line", LineAction::ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own Startup, because quit() changes what the object answers afterwards.
    Startup startup;
    if (c.quitting) startup.quit();
    EXPECT_EQ(startup.reportsFailures(), !c.quitting);
    const auto decision = startup.launchLine(c.line);
    EXPECT_EQ(decision.action, c.action);
    // The page is present exactly when the action is load. A good address that arrives while
    // quitting therefore comes back without a page.
    ASSERT_EQ(decision.page.has_value(), c.action == LineAction::load);
    if (decision.page) {
      EXPECT_EQ(decision.page->buffer(), c.line);
    }
  }
}

TEST(SelfTestTest, UuidsAreRandomVersion4Texts) {
  // The third group starts with 4, the version, and the fourth with 8, 9, a or b, the digits whose
  // top two bits are 10, the variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto uuid = randomUUID();
    ASSERT_TRUE(uuid.ok());
    EXPECT_TRUE(std::regex_match(uuid.value, form)) << uuid.value;
    seen.insert(uuid.value);
  }
  // The set drops duplicates, so a single repeat among the 50 would leave 49.
  EXPECT_EQ(seen.size(), 50u);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits. If lstat fails, the check is
// recorded and the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SelfTestTest, FolderIsCreatedOwnerOnlyWithItsParents) {
  TempDir temp;
  // Under a umask of 077, a folder made with 0777 would also come out as 0700 and hide a wrong
  // mode; a umask of 0 removes no bits.
  mode_t old = ::umask(0);  // the mode must not depend on the umask
  auto dir = selfTestDirectory(temp.path(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(dir,
            fs::path(temp.path()) / "trelmo/tavrel-smoke-11111111-2222-4333-8444-555555555555");
  Error err = createPrivateDirectory(temp.path(), dir);
  ::umask(old);
  // The umask belongs to the whole process, so it is put back before this check: a failed ASSERT
  // leaves the test at once.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(dir / "identity")) << "the connector creates its identity folder";

  // A second run reuses the shared parent and adds its own folder.
  auto second = selfTestDirectory(temp.path(), "second");
  EXPECT_TRUE(createPrivateDirectory(temp.path(), second).ok());
  EXPECT_FALSE(createPrivateDirectory(temp.path(), second).ok()) << "the folder must be new";
}

TEST(SelfTestTest, ParentsThatOthersControlAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases{
      {"a parent others may write to",
       [](const fs::path& p) {
         fs::create_directory(p);
         // Set explicitly, because the umask would usually take the write bits away from a newly
         // created folder.
         fs::permissions(p, fs::perms::all);
       }},
      {"a link in place of the parent",
       [](const fs::path& p) {
         // The link leads to a real folder of the same user, so following it would find a usable
         // parent; the link itself must be noticed.
         fs::create_directory(p.string() + "-real");
         fs::create_directory_symlink(p.string() + "-real", p);
       }},
      {"a file in place of the parent", [](const fs::path& p) { std::ofstream(p) << "x"; }},
      {"a parent of another user",
       [](const fs::path& p) {
         fs::create_directory(p);
         // With mode 0700 the owner is the only thing wrong with this folder.
         fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
         // A failed ASSERT here leaves only the lambda; the failure is recorded, but the loop
         // below goes on with the case.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir temp;
    fs::path parent = fs::path(temp.path()) / "trelmo";
    if (c.name == "a parent of another user" && ::geteuid() != 0) continue;  // needs root
    c.prepare(parent);
    Error err = createPrivateDirectory(temp.path(), selfTestDirectory(temp.path(), "x"));
    EXPECT_FALSE(err.ok()) << c.name;
    // An error alone is not enough: nothing may have been created either. For the link case this
    // path resolves through the link, so a folder made in its target would be found too.
    EXPECT_FALSE(fs::exists(parent / "tavrel-smoke-x")) << c.name;
  }
}

// On Linux the self-test's folder goes below the runtime folder when that is the user's own
// and private, and below the temporary folder otherwise.
TEST(SelfTestTest, TheRuntimeFolderIsUsedOnlyWhenItIsPrivate) {
  struct Case {
    std::string name;
    // Prepares what XDG_RUNTIME_DIR names below `root` and returns its value; nullopt: unset.
    std::function<std::optional<std::string>(const fs::path& root)> runtime;
    bool used;
    bool needsRoot = false;
  };
  // The mode is set after creation so that it is 0700 whatever the umask is. The cases below start
  // from this good folder and spoil one thing about it.
  auto privateFolder = [](const fs::path& root) {
    fs::create_directory(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    return root / "run";
  };
  auto withMode = [privateFolder](fs::perms perms) {
    // Captures by value, because the returned function is called after withMode has returned and
    // its parameter is gone.
    return [privateFolder, perms](const fs::path& root) -> std::optional<std::string> {
      auto dir = privateFolder(root);
      fs::permissions(dir, perms, fs::perm_options::replace);
      return dir.string();
    };
  };
  const std::vector<Case> cases{
      {"set to a private folder",
       [&](const fs::path& root) -> std::optional<std::string> { return privateFolder(root); },
       true},
      {"with a trailing slash",
       [&](const fs::path& root) -> std::optional<std::string> {
         // Paths that differ by a trailing slash compare unequal, so the expected value, which has
         // none, also shows that selfTestBase drops the slash.
         return privateFolder(root).string() + "/";
       },
       true},
      {"unset", [](const fs::path&) -> std::optional<std::string> { return std::nullopt; }, false},
      {"empty", [](const fs::path&) -> std::optional<std::string> { return ""; }, false},
      {"relative",
       [&](const fs::path& root) -> std::optional<std::string> {
         // Names the same private folder that is accepted as an absolute path, so being relative
         // is the only ground for refusing it.
         return fs::relative(privateFolder(root), fs::current_path()).string();
       },
       false},
      {"missing", [](const fs::path& root) -> std::optional<std::string> { return root / "none"; },
       false},
      {"a file",
       [](const fs::path& root) -> std::optional<std::string> {
         std::ofstream(root / "run") << "x";
         return root / "run";
       },
       false},
      {"a link to a private folder",
       [&](const fs::path& root) -> std::optional<std::string> {
         fs::create_directory_symlink(privateFolder(root), root / "link");
         return root / "link";
       },
       false},
      {"a link named with a trailing slash",
       [&](const fs::path& root) -> std::optional<std::string> {
         // A trailing slash makes even lstat resolve the link and report the private folder behind
         // it, so a check on the text as given would miss the link.
         fs::create_directory_symlink(privateFolder(root), root / "link");
         return (root / "link").string() + "/";
       },
       false},
      {"writable by others", withMode(fs::perms::owner_all | fs::perms::others_all), false},
      {"writable by the group", withMode(fs::perms::owner_all | fs::perms::group_all), false},
      {"shared with the sticky bit", withMode(fs::perms::all | fs::perms::sticky_bit), false},
      {"another user's",
       [&](const fs::path& root) -> std::optional<std::string> {
         auto dir = privateFolder(root);
         // EXPECT and not ASSERT: a failed ASSERT does a plain return, which does not compile in a
         // function that returns a value.
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return dir.string();
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir root;
    TempDir temp;
    // Must outlive both calls of selfTestBase below, since value points into its string. An unset
    // variable becomes a null pointer, as getenv reports it.
    const auto runtime = c.runtime(root.path());
    const char* value = runtime ? runtime->c_str() : nullptr;
    const auto base = selfTestBase(value, fs::path(temp.path()));
    ASSERT_TRUE(base.has_value());
    // A runtime folder that fails a check is not an error while a temporary folder is at hand: the
    // choice silently falls back to it.
    EXPECT_EQ(*base, c.used ? fs::path(root.path()) / "run" : fs::path(temp.path()));
    // Without a temporary folder, only a usable runtime folder is left.
    const auto alone = selfTestBase(value, std::nullopt);
    EXPECT_EQ(alone.has_value(), c.used);
  }
}

// Another user made the temporary folder's "trelmo" first, so a self-test below it cannot
// pass; with a private runtime folder the self-test's folder is made there all the same.
TEST(SelfTestTest, ATakenTemporaryFolderDoesNotStopASelfTestWithARuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  TempDir temp;
  TempDir runtime;
  const fs::path taken = fs::path(temp.path()) / "trelmo";
  fs::create_directory(taken);
  fs::permissions(taken, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  // Makes sure the runtime folder passes the privacy check, whatever mode it was created with.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);

  // selfTestBase returns the temporary folder although its "trelmo" is taken; the refusal comes
  // only from createPrivateDirectory. This shows that the fallback really fails here before the
  // runtime folder is tried.
  const auto shared = selfTestBase(nullptr, fs::path(temp.path()));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, fs::path(temp.path()));
  EXPECT_FALSE(createPrivateDirectory(*shared, selfTestDirectory(*shared, "x")).ok())
      << "the taken folder is refused";

  const auto base = selfTestBase(runtime.path().c_str(), fs::path(temp.path()));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, fs::path(runtime.path()));
  const auto dir = selfTestDirectory(*base, "x");
  Error err = createPrivateDirectory(*base, dir);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dir, fs::path(runtime.path()) / "trelmo/tavrel-smoke-x");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
  // The test runs as root, so the taken folder's 0700 mode does not hide a folder wrongly made
  // inside it.
  EXPECT_FALSE(fs::exists(taken / "tavrel-smoke-x"));
}

TEST(SelfTestTest, FinishRunsOnceWithItsVerdict) {
  // Both verdicts are tried as the first call, because the first call decides: it alone gets a
  // line and a status, 0 for success and 1 for failure. The later calls try the opposite verdict
  // and then the same one, so neither can replace or repeat the result.
  for (bool ok : {true, false}) {
    Finish finish;
    EXPECT_FALSE(finish.finished());
    auto first = finish.begin(ok);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(finish.finished());
    EXPECT_EQ(first->line, ok ? "Tavrel native WebKit startup and default-deny UI OK."
                              : "Tavrel native startup failed.");
    EXPECT_EQ(first->status, ok ? 0 : 1);
    // A later call, whatever it says (the watchdog, a late page check), does nothing.
    EXPECT_FALSE(finish.begin(!ok).has_value());
    EXPECT_FALSE(finish.begin(ok).has_value());
  }
}

}  // namespace
}  // namespace quorvia::desktop
