/*
 * Checks how the identity store creates, reads and refuses the identity file, working on real
 * folders, links and pipes below a temporary directory. Tests first arrange a folder and perhaps a
 * file, then call the store through one fixture helper, and finally compare both the returned
 * result and what is left on disk. The fixture's folder path is mutable shared state: the helpers
 * for loading, listing and naming the file read it at the moment of the call, so a test that wants
 * another location must reassign it first. Cases that need a full disk, a read-only mount or a
 * broken random source run in a child process and report back as one string.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/client.hpp"
#include "tavrel/identity.hpp"
#include "tests/support/identity.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
using quorvia::Result;
using quorvia::client::Identity;
using quorvia::client::LoadIdentity;

namespace {

// These texts are compared in full with the store's messages, so rewording one in the store fails
// the tests here.
constexpr const char* kFolderNotPrivate = "Der Identitätsordner muss privat sein (0700).";
constexpr const char* kUnsafeFile = "Unsichere Identitätsdatei; wird nicht überschrieben.";
constexpr const char* kInvalidFile = "Lokale Identität ungültig; wird nicht überschrieben.";
constexpr const char* kNotExclusive = "Identität konnte nicht exklusiv angelegt werden.";
constexpr const char* kNotSaved = "Identität konnte nicht sicher gespeichert werden.";

// The sample identity has to be one the store accepts, since the refusal cases damage it in one
// place and rely on the rest being valid.
const std::string& kInstallation = quorvia::testing::kTestIdentity.Installation;
const std::string& kCredential = quorvia::testing::kTestIdentity.Credential;

// Nothing is escaped, so the arguments must not contain quotes or backslashes. Key order and the
// lack of spaces matter, because the creation test compares the stored bytes with this result.
std::string identityJSON(const std::string& installation, const std::string& credential) {
  return R"({"installation":")" + installation + R"(","credential":")" + credential + R"("})";
}

// Gives each test a fresh root. The data folder below it does not exist until the test or the
// store makes it.
class IdentityStore : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the modes are repaired by the time the
  // temporary directory goes away.
  void TearDown() override {
    // Refused cases leave unreadable or odd modes behind; make everything removable again.
    std::error_code ec;
    // A directory gets its mode back before increment tries to descend into it; the other order
    // would fail on one without read permission. Errors land in ec and do not throw.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links and so does chmod, hence the extra link test: without it the
      // mode of a link's target would change.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
  }

  fs::path file() const { return folder_ / "desktop-identity.json"; }

  // mkdir's mode is cut by the umask, so chmod sets the exact bits. A failed ASSERT here leaves
  // this helper, but the calling test goes on.
  void makeFolder(mode_t mode) {
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder_.c_str(), mode), 0);
  }
  // O_EXCL makes this fail on an existing name, so a test must unlink the old file before writing
  // it again. The final chmod undoes the umask, which would otherwise drop bits from modes such as
  // 0660.
  void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // lstat reports on a link itself, not on its target. The mask keeps the set-id and sticky bits
  // along with the permissions, so a stray one shows up in a comparison.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Order is whatever the directory yields, so comparisons suit folders with at most one entry.
  // Throws when the folder cannot be opened.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    return names;
  }

  Result<Identity> load() const { return LoadIdentity(folder_.string()); }

  // Declaration order counts: root_ is initialised from tmp_, and folder_ from root_.
  quorvia::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  fs::path folder_ = root_ / "data";
};

// A refusal must not hand out half an identity next to its error.
void expectEmpty(const Identity& id) {
  EXPECT_TRUE(id.Installation.empty());
  EXPECT_TRUE(id.Credential.empty());
}

TEST_F(IdentityStore, CreatesPrivateFoldersAndIdentityThenLoadsItUnchanged) {
  // None of these four levels exists yet, so the store has to create the parents too.
  folder_ = root_ / "a" / "b" / "Quorvia" / "tavrel";
  auto created = load();
  ASSERT_TRUE(created.ok()) << created.err.message();

  EXPECT_EQ(modeOf(root_ / "a"), 0700);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700);
  EXPECT_EQ(modeOf(folder_), 0700);
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));

  const auto& id = created.value;
  // 16 random bytes make 32 digits here, and 32 bytes make the 64 of the credential.
  EXPECT_TRUE(std::regex_match(id.Installation, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(id.Credential, std::regex("[0-9a-f]{64}")));
  const std::string content = readFile(file());
  EXPECT_EQ(content, identityJSON(id.Installation, id.Credential));
  // Nothing but the identity itself is left in the folder.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"desktop-identity.json"});

  // Inode and modification time are noted because equal content alone would not reveal a file that
  // was rewritten or replaced with the same bytes.
  struct stat before {};
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  // The trailing slash must lead to the same folder and file.
  auto again = LoadIdentity(folder_.string() + "/");
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_EQ(again.value.Installation, id.Installation);
  EXPECT_EQ(again.value.Credential, id.Credential);
  EXPECT_EQ(readFile(file()), content);
  struct stat after {};
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(IdentityStore, NewIdentitiesDiffer) {
  auto first = load();
  ASSERT_TRUE(first.ok());
  folder_ = root_ / "other";
  auto second = load();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first.value.Installation, second.value.Installation);
  EXPECT_NE(first.value.Credential, second.value.Credential);
}

// The first call creates the identity and the second reads it. Since new identities differ, equal
// credentials mean both calls used the same file.
TEST_F(IdentityStore, PoolPackageForwardsToTheStore) {
  auto viaPool = quorvia::tavrel::LoadIdentity(folder_.string());
  ASSERT_TRUE(viaPool.ok());
  auto direct = load();
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(viaPool.value.Credential, direct.value.Credential);
}

// A folder mode and whether the store accepts it. The rule is mode & 077 == 0: 0500 gives 0 and
// passes, 0710 gives 010 and is refused.
struct FolderModeCase {
  mode_t mode;
  bool accepted;
};

class FolderModes : public IdentityStore, public ::testing::WithParamInterface<FolderModeCase> {};

TEST_P(FolderModes, OnlyFoldersWithoutGroupOrOtherBitsPass) {
  const auto& c = GetParam();
  // Starts at 0700 so that the file can be written, and only then takes the mode under test; 0500
  // would already forbid creating it.
  makeFolder(0700);
  writeFile(file(), identityJSON(kInstallation, kCredential));
  ASSERT_EQ(chmod(folder_.c_str(), c.mode), 0);

  auto got = load();
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.Installation, kInstallation);
  } else {
    EXPECT_EQ(got.err.message(), kFolderNotPrivate);
    expectEmpty(got.value);
  }
  // The store reports a wrong mode but does not repair it.
  EXPECT_EQ(modeOf(folder_), c.mode);
}

// 0500 passes because an existing identity needs no write access to the folder, and 0300 because
// opening a file by name needs search permission, not read permission. 0701, 0710 and 0702 each
// set a single forbidden bit.
INSTANTIATE_TEST_SUITE_P(Modes, FolderModes,
                         ::testing::Values(FolderModeCase{0700, true}, FolderModeCase{0500, true},
                                           FolderModeCase{0300, true}, FolderModeCase{0750, false},
                                           FolderModeCase{0701, false}, FolderModeCase{0710, false},
                                           FolderModeCase{0702, false},
                                           FolderModeCase{0777, false}));

TEST_F(IdentityStore, RefusedFolderGetsNoIdentity) {
  makeFolder(0755);
  EXPECT_EQ(load().err.message(), kFolderNotPrivate);
  EXPECT_TRUE(folderEntries().empty());
}

// The target is private and holds a valid identity, so the link itself is the only ground for
// refusal.
TEST_F(IdentityStore, SymbolicLinkInPlaceOfFolderIsRefused) {
  fs::path target = root_ / "real";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  writeFile(target / "desktop-identity.json", identityJSON(kInstallation, kCredential));
  fs::create_directory_symlink(target, folder_);

  auto got = load();
  EXPECT_EQ(got.err.message(), kFolderNotPrivate);
  expectEmpty(got.value);
  EXPECT_TRUE(fs::is_symlink(folder_));
}

// Only failure is required here, not a certain text. The store must not create the link's missing
// target either.
TEST_F(IdentityStore, DanglingSymbolicLinkInPlaceOfFolderIsAnError) {
  fs::create_directory_symlink(root_ / "missing", folder_);
  auto got = load();
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(fs::is_symlink(folder_));
}

// The link points to a valid file with mode 0600 in the same private folder, which leaves the link
// as the only thing to object to.
TEST_F(IdentityStore, SymbolicLinkInPlaceOfFileIsRefused) {
  makeFolder(0700);
  fs::path target = folder_ / "elsewhere.json";
  const std::string content = identityJSON(kInstallation, kCredential);
  writeFile(target, content);
  fs::create_symlink(target, file());

  auto got = load();
  EXPECT_EQ(got.err.message(), kUnsafeFile);
  expectEmpty(got.value);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(readFile(target), content);
}

TEST_F(IdentityStore, NonRegularOrSharedFilesAreRefusedUntouched) {
  makeFolder(0700);
  ASSERT_EQ(mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(load().err.message(), kUnsafeFile);
  EXPECT_TRUE(fs::is_directory(file()));
  ASSERT_EQ(rmdir(file().c_str()), 0);

  // Opening a pipe for reading normally blocks until a writer comes, and there is none here, so a
  // store that simply opened it would hang the test.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load().err.message(), kUnsafeFile);  // and does not hang on the pipe
  ASSERT_EQ(unlink(file().c_str()), 0);

  const std::string content = identityJSON(kInstallation, kCredential);
  // Group read, other read, group read and write, other write: one such bit is enough for refusal,
  // even though the content is valid.
  for (mode_t mode : {0640u, 0604u, 0660u, 0602u}) {
    writeFile(file(), content, mode);
    EXPECT_EQ(load().err.message(), kUnsafeFile) << std::oct << mode;
    EXPECT_EQ(modeOf(file()), mode);
    EXPECT_EQ(readFile(file()), content);
    ASSERT_EQ(unlink(file().c_str()), 0);
  }
}

// The name becomes part of the test's name, so it must be unique and alphanumeric. The last two
// fields are the values expected after an accepted load; the sample identity is the default.
struct ContentCase {
  const char* name;
  std::string content;
  bool accepted;
  std::string installation = kInstallation;
  std::string credential = kCredential;
};

// Builds a valid identity of exactly `total` bytes by stretching an extra key. With 32 and 64
// digits the head takes 138 bytes and the tail 2, so 1024 leaves 884 for the filler. A total below
// 140 would wrap the unsigned subtraction.
std::string padded(std::size_t total) {
  const std::string head =
      R"({"installation":")" + kInstallation + R"(","credential":")" + kCredential + R"(","pad":")";
  const std::string tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

std::vector<ContentCase> contentCases() {
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  // The rules pinned here: 1024 bytes is the largest size, unknown keys are ignored, key names
  // match in any case, the last of repeated keys wins, and hex digits keep their case. Null or a
  // number does not count as text, and nothing but white space may follow the object.
  return {
      {"Exactly1024Bytes", padded(1024), true},
      {"Over1024Bytes", padded(1025), false},
      {"UpperCaseKeptAsStored", identityJSON(upper, kCredential), true, upper},
      {"InstallationOf31", identityJSON(kInstallation.substr(1), kCredential), false},
      {"InstallationOf33", identityJSON(kInstallation + "0", kCredential), false},
      {"NonHexInstallation", identityJSON("g" + kInstallation.substr(1), kCredential), false},
      {"CredentialOf63", identityJSON(kInstallation, kCredential.substr(1)), false},
      {"CredentialMissing", R"({"installation":")" + kInstallation + R"("})", false},
      {"ExtraKeys",
       R"({"version":2,"installation":")" + kInstallation + R"(","credential":")" + kCredential +
           R"(","note":{"a":[1]}})",
       true},
      {"KeysInOtherCase",
       R"({"Installation":")" + kInstallation + R"(","CREDENTIAL":")" + kCredential + R"("})",
       true},
      {"WhitespaceAndLineBreak",
       "{ \"credential\" : \"" + kCredential + "\",\n \"installation\": \"" + kInstallation +
           "\" }\n",
       true},
      {"RepeatedKeyLastValid",
       R"({"installation":"bad","installation":")" + kInstallation + R"(","credential":")" +
           kCredential + R"("})",
       true},
      {"RepeatedKeyLastInvalid",
       R"({"installation":")" + kInstallation + R"(","installation":"bad","credential":")" +
           kCredential + R"("})",
       false},
      {"NullValue", R"({"installation":null,"credential":")" + kCredential + R"("})", false},
      {"NumberValue", R"({"installation":1,"credential":")" + kCredential + R"("})", false},
      {"Empty", "", false},
      {"NotJSON", "installation=" + kInstallation, false},
      {"TopLevelArray", "[" + identityJSON(kInstallation, kCredential) + "]", false},
      {"TopLevelNull", "null", false},
      {"TrailingGarbage", identityJSON(kInstallation, kCredential) + "x", false},
  };
}

class IdentityContent : public IdentityStore, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(IdentityContent, IsReadStrictlyAndNeverReplaced) {
  const auto& c = GetParam();
  makeFolder(0700);
  writeFile(file(), c.content);

  auto got = load();
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.Installation, c.installation);
    EXPECT_EQ(got.value.Credential, c.credential);
  } else {
    EXPECT_EQ(got.err.message(), kInvalidFile);
    expectEmpty(got.value);
  }
  // Holds for both outcomes: even an invalid file stays byte for byte as it was, with no backup or
  // temporary file beside it.
  EXPECT_EQ(readFile(file()), c.content);
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"desktop-identity.json"});
}

INSTANTIATE_TEST_SUITE_P(Files, IdentityContent, ::testing::ValuesIn(contentCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(IdentityStore, FolderPathThatIsAFileGivesTheSystemError) {
  writeFile(folder_, "not a folder");
  auto got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.message().find("Not a directory"), std::string::npos) << got.err.message();
  EXPECT_EQ(readFile(folder_), "not a folder");
}

TEST_F(IdentityStore, UnexaminableFileGivesTheSystemErrorAndCreatesNothing) {
  // A folder path so long that the file path inside it exceeds the system's path limit.
  constexpr std::size_t kFolderLength = PATH_MAX - 16;
  fs::path deep = root_;
  while (kFolderLength - deep.string().size() > 252) deep /= std::string(250, 'd');
  // The loop adds 251 bytes a round, slash included, and stops with 2 to 252 left. The slash takes
  // one, so this last name has 1 to 251 characters: never empty, and below the usual limit of 255.
  // With 253 left, one more round leaves 2 and a single 'e'.
  deep /= std::string(kFolderLength - deep.string().size() - 1, 'e');
  // The folder itself still fits, but a slash and the 21 characters of the file name add 22 bytes
  // to a path that has only 16 to spare.
  ASSERT_EQ(deep.string().size(), kFolderLength);
  folder_ = deep;
  auto got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.message().find("File name too long"), std::string::npos) << got.err.message();
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_TRUE(folderEntries().empty());
}

// A caller that loses the race may either read the finished identity or fail with the
// exclusive-creation error. Two different credentials must never be handed out.
TEST_F(IdentityStore, ConcurrentFirstStartsAgreeOnOneIdentity) {
  constexpr int kCallers = 8;
  std::vector<Result<Identity>> results(kCallers);
  {
    std::vector<std::thread> callers;
    // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
    // needed; the results are read only after the joins.
    for (auto& r : results) callers.emplace_back([&r, this] { r = load(); });
    for (auto& t : callers) t.join();
  }
  std::set<std::string> credentials;
  int created = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++created;
      credentials.insert(r.value.Credential);
    } else {
      EXPECT_EQ(r.err.message(), kNotExclusive);
    }
  }
  EXPECT_GE(created, 1);
  // Must be an ASSERT, because begin() is dereferenced below.
  ASSERT_EQ(credentials.size(), 1u);
  auto stored = load();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value.Credential, *credentials.begin());
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"desktop-identity.json"});
}

// The following cases change what the kernel offers (a full or read-only file system, a
// failing random source), so they run in a child with its own mount namespace.

// One load and what the folder holds after it, as "ok <installation> |<names>" or
// "error <text> |<names>".
std::string loadAndList(const fs::path& folder) {
  // A folder that cannot be opened sets ec and skips the loop, which the output marks with "(no
  // folder)". An empty folder ends in " |", so the two can be told apart.
  auto r = LoadIdentity(folder.string());
  std::string out = r.ok() ? "ok " + r.value.Installation : "error " + r.err.message();
  out += " |";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out += " " + e.path().filename().string();
  if (ec) out += " (no folder)";
  return out;
}

TEST_F(IdentityStore, FullDiskLeavesNoPartialIdentity) {
  auto child = quorvia::testing::runInChild([this]() -> std::string {
    // The mount hides the old content of root_, so the folder is made anew inside it. A failed
    // setup step returns its own name, which then shows up as the output of the failed
    // expectation.
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return "mount";
    if (mkdir(folder_.c_str(), 0700) != 0) return "mkdir";
    // Use up every block so that the identity's bytes find no room.
    int fill = open((root_ / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string chunk(4096, 'x');
    // 64 chunks of 4096 bytes would be 256k, well above the 64k mounted, so the loop ends on a
    // failed write. Single bytes then take up what a whole chunk could not.
    for (int i = 0; i < 64 && write(fill, chunk.data(), chunk.size()) > 0; ++i) {
    }
    for (int i = 0; i < 65536 && write(fill, "x", 1) > 0; ++i) {
    }
    close(fill);
    std::string out = loadAndList(folder_);
    // Frees the space again, so the second load shows that the failed attempt left nothing that
    // blocks a new one.
    unlink((root_ / "fill").c_str());
    return out + " | then " + loadAndList(folder_);
  });
  ASSERT_TRUE(child.exited);
  // The first listing is empty and ends in " |", and the joining text begins with another " |",
  // hence the two bars in a row.
  EXPECT_TRUE(child.output.starts_with(std::string("error ") + kNotSaved + " | | then ok "))
      << child.output;
  EXPECT_TRUE(child.output.ends_with("| desktop-identity.json")) << child.output;
}

TEST_F(IdentityStore, ReadOnlyFolderCannotCreateExclusively) {
  auto child = quorvia::testing::runInChild([this]() -> std::string {
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return "mount";
    if (mkdir(folder_.c_str(), 0700) != 0) return "mkdir";
    // The folder has to exist before the remount. It then passes the privacy check, and the load
    // fails only at creating the file.
    if (mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "remount";
    return loadAndList(folder_);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.output, std::string("error ") + kNotExclusive + " |");
}

TEST_F(IdentityStore, FailingRandomSourceIsReturnedAndCreatesNothing) {
  QUORVIA_REQUIRE_SECCOMP();
  auto child = quorvia::testing::runInChild([this]() -> std::string {
    // Done in the child so that the random source of the test process keeps working for later
    // tests.
    if (!quorvia::testing::breakRandomSource()) return "seccomp";
    return loadAndList(folder_);
  });
  ASSERT_TRUE(child.exited);
  // The random source's own error, not one of the store's texts, and no file.
  EXPECT_TRUE(child.output.starts_with("error ")) << child.output;
  EXPECT_NE(child.output.find("random"), std::string::npos) << child.output;
  // This ending also shows that the folder exists after the failure, since a missing one would add
  // "(no folder)".
  EXPECT_TRUE(child.output.ends_with(" |")) << child.output;
}

TEST(IdentityHelpers, RandomHexAndValidHex) {
  // The argument counts bytes, so 16 gives 32 digits, and 0 gives an empty string.
  auto hex = quorvia::client::randomHex(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_TRUE(std::regex_match(hex.value, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(hex.value, quorvia::client::randomHex(16).value);
  EXPECT_EQ(quorvia::client::randomHex(0).value, "");

  using quorvia::client::validHex;
  // The second argument is the exact number of digits, not of bytes, and both letter cases are
  // accepted. "00aaF" has the 5 digits asked for and still fails, as half a byte is left over.
  EXPECT_TRUE(validHex("00aaFF", 6));
  EXPECT_TRUE(validHex("", 0));
  EXPECT_FALSE(validHex("00aaFF", 4));
  EXPECT_FALSE(validHex("00aaF", 5));  // odd count never decodes
  EXPECT_FALSE(validHex("00aaFg", 6));
  EXPECT_FALSE(validHex("00 aFF", 6));
}

}  // namespace
