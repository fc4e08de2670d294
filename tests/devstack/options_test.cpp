/*
 * Checks the stream window option at two levels: the parser called directly at the exact edges of
 * its range, then the built program run as a child process, where a refused value must end in a
 * usage error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tools/devstack/stack.hpp"

// quorvia-devstack's window setting: the values it takes, and the program's answer to the
// ones it does not.
namespace quorvia::devstack {
namespace {

using namespace std::chrono_literals;

TEST(StreamWindowSetting, TakesOffOrAWindowInRange) {
  EXPECT_EQ(parseStreamWindowSetting("off"), 0);
  EXPECT_EQ(parseStreamWindowSetting("65537"), 65537);
  EXPECT_EQ(parseStreamWindowSetting("4194304"), 4194304);
  EXPECT_EQ(parseStreamWindowSetting("16777216"), 16777216);
  // 65536 and 16777217 each lie one past an end of the range. "+70000", "070000" and " 70000"
  // would be in range to a lenient integer conversion, so they pin the strict spelling; "0" is
  // refused although "off" yields 0.
  for (const char* bad :
       {"", "0", "65536", "16777217", "OFF", "on", "-1", "+70000", "070000", "4m", " 70000"}) {
    EXPECT_EQ(parseStreamWindowSetting(bad), std::nullopt) << "\"" << bad << "\"";
  }
}

TEST(DevStackProgram, RefusesABadStreamWindowWithItsUsage) {
  testing::TempDir state;
  const std::string program = QUORVIA_DEVSTACK_PROGRAM;
  // The last three cases cover the joined form, an empty joined value and an option with no value
  // after it.
  const std::vector<std::vector<std::string>> cases = {
      {"--stream-window", "65536"}, {"--stream-window", "16777217"}, {"--stream-window", "abc"},
      {"--stream-window", "OFF"},   {"--stream-window=-1"},          {"--stream-window="},
      {"--stream-window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back());
    std::vector<std::string> args{program, "--state", state.path()};
    args.insert(args.end(), c.begin(), c.end());
    auto out = testing::runProgram(program, args, testing::Environment(), 10s);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.err.find("--stream-window needs a number from 65537 to 16777216 or off"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(out.out, "") << "no stack started";
  }
  // Requested help goes to standard output with status 0, whereas a refusal prints its usage on
  // standard error with status 2.
  auto help = testing::runProgram(program, {program, "--help"}, testing::Environment(), 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("[--stream-window N|off]"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace quorvia::devstack
