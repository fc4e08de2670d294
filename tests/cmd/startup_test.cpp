/*
 * Checks the decisions made at the start of the program: which data folder applies, which options
 * are refused and how the activation link is printed. The environment is handed in as a lookup
 * function and the platform as a value, so each case runs on any host and leaves the real
 * environment alone. The single decisions are tested directly, and startUp is called as well to
 * show that the refusals come before the choice of the folder.
 */
#include "cmd/quorvia-connect/startup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "quorvia/build_settings.hpp"
#include "tavrel/ethernet.hpp"

namespace quorvia::connect {
namespace {

// The map moves into the returned function, so the lookup stays valid after the caller's map is
// gone. A variable set to an empty string comes back as an empty string, not as absent; several
// cases depend on that difference.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The wanted folder is empty where none can be determined, which the test also expects to surface
// as an error from dataFolder.
struct DirCase {
  const char* name;
  Platform platform;
  std::map<std::string, std::string> env;
  std::optional<std::string> want;
};

TEST(StartupTest, DefaultDataFolderFollowsTheEnvironment) {
  const std::optional<std::string> missing;
  // A trailing slash in the base is dropped, so "/" as home gives "/Library/..." and not
  // "//Library/...". On Linux an empty XDG_CONFIG_HOME falls back to HOME, but a relative one is
  // refused even though HOME would be usable.
  const std::vector<DirCase> cases = {
      {"mac home",
       Platform::macOS,
       {{"HOME", "/Users/kim"}},
       "/Users/kim/Library/Application Support/Quorvia/tavrel"},
      {"mac home with trailing slash",
       Platform::macOS,
       {{"HOME", "/Users/kim/"}},
       "/Users/kim/Library/Application Support/Quorvia/tavrel"},
      {"mac root home",
       Platform::macOS,
       {{"HOME", "/"}},
       "/Library/Application Support/Quorvia/tavrel"},
      {"mac ignores XDG",
       Platform::macOS,
       {{"HOME", "/Users/kim"}, {"XDG_CONFIG_HOME", "/x"}},
       "/Users/kim/Library/Application Support/Quorvia/tavrel"},
      {"mac home unset", Platform::macOS, {{"XDG_CONFIG_HOME", "/x"}}, missing},
      {"mac home empty", Platform::macOS, {{"HOME", ""}}, missing},
      {"linux home", Platform::Linux, {{"HOME", "/home/kim"}}, "/home/kim/.config/Quorvia/tavrel"},
      {"linux XDG wins",
       Platform::Linux,
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/cfg/Quorvia/tavrel"},
      {"linux XDG without home",
       Platform::Linux,
       {{"XDG_CONFIG_HOME", "/cfg/"}},
       "/cfg/Quorvia/tavrel"},
      {"linux relative XDG is refused",
       Platform::Linux,
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", "cfg"}},
       missing},
      {"linux empty XDG counts as unset",
       Platform::Linux,
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", ""}},
       "/home/kim/.config/Quorvia/tavrel"},
      {"linux home unset", Platform::Linux, {}, missing},
      {"linux home empty", Platform::Linux, {{"HOME", ""}}, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultDataDir(c.platform, fakeEnv(c.env)), c.want);

    // With no data option set, dataFolder has to reach the same result and turn a missing folder
    // into the error text.
    auto folder = dataFolder(Options{}, c.platform, fakeEnv(c.env));
    if (c.want) {
      ASSERT_TRUE(folder.ok());
      EXPECT_EQ(folder.value, *c.want);
    } else {
      EXPECT_EQ(folder.err.message(), kNoUserDirText);
    }
  }
}

TEST(StartupTest, DataOptionIsTakenUnchangedWithoutLookingAtTheEnvironment) {
  Options o;
  // The odd spellings show that nothing is normalised: "/abs//dir/" keeps its double and its
  // trailing slash.
  for (std::string data : {"relative/dir", "/abs//dir/", "./x"}) {
    o.data = data;
    auto folder =
        dataFolder(o, Platform::macOS, [](std::string_view) -> std::optional<std::string> {
          ADD_FAILURE() << "environment read although the data folder is given";
          return std::nullopt;
        });
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.value, data);
  }
}

struct RefusalCase {
  const char* name;
  Options options;
  std::string want;  // empty: no refusal
};

// Pairing is requested in every case, so the table also shows that it neither causes a refusal
// here nor changes which one is given.
Options flags(bool prepare, bool withdraw, bool install) {
  Options o;
  o.prepareLANPort = prepare;
  o.withdrawLANPort = withdraw;
  o.installService = install;
  o.pair = true;
  return o;
}

TEST(StartupTest, ServiceActionsAreRefusedLANPortFirst) {
  const std::string closed = kClosedText;
  const std::string service = tavrel::kServiceLinuxOnlyText;
  // The LAN port refusal wins over the service one, so preparing and installing together gives the
  // closed text. The service text appears only when installing is the sole action.
  const std::vector<RefusalCase> cases = {
      {"none", flags(false, false, false), ""},
      {"prepare", flags(true, false, false), closed},
      {"withdraw", flags(false, true, false), closed},
      {"install", flags(false, false, true), service},
      {"prepare and install", flags(true, false, true), closed},
      {"withdraw and install", flags(false, true, true), closed},
      {"all three", flags(true, true, true), closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = refuseServiceActions(c.options);
    EXPECT_EQ(err.message(), c.want);
    // This has to be false both for the service refusal and for no error at all.
    EXPECT_EQ(err.closed(), c.want == closed);  // recognisable by kind, not only by text
    // startUp refuses before the data folder is settled: an empty environment would fail there.
    if (!c.want.empty()) {
      auto started = startUp(c.options, Platform::Linux, fakeEnv({}));
      EXPECT_EQ(started.err.message(), c.want);
    }
  }
  // The counterpart to the loop: with no action to refuse, the same empty environment does lead to
  // the missing folder error.
  EXPECT_EQ(startUp(flags(false, false, false), Platform::Linux, fakeEnv({})).err.message(),
            kNoUserDirText);
}

TEST(StartupTest, PairingOnlyInteractively) {
  Options o;
  o.pair = true;
  EXPECT_FALSE(refusePairing(o));
  o.native = true;
  EXPECT_EQ(refusePairing(o).message(), kPairingRefusedText);
  // Cleared so that the next refusal can come from headless alone.
  o.native = false;
  o.headless = true;
  EXPECT_EQ(refusePairing(o).message(), kPairingRefusedText);
}

TEST(StartupTest, ActivationLinkUsesThePortalHostAndTheCodeAsReturned) {
  // The code stands after the "#", in the part of an address that browsers do not send to the
  // server.
  const std::string base = std::string("https://") + settings::kPortalHost + "/connect#code=";
  // The lengths 1, 64 and 300 show that the code is neither shortened nor padded.
  for (std::string code : {std::string("x"), std::string(64, 'a'), std::string(300, '7')}) {
    EXPECT_EQ(activationLinkLine(code), base + code + "\n");
  }
}

}  // namespace
}  // namespace quorvia::connect
