/*
 * Checks the command line parser, whose parseOptions returns either the filled Options or an
 * OptionExit with the exit status and the text to print. Accepted lines are compared as whole
 * Options values, so a case also fails when an option it does not mention changes. Refused lines
 * are compared with the error line followed by usageText, and the last test checks quoteText both
 * directly and inside such an error line. No program is started; the cases are plain calls on
 * lists of strings.
 */
#include "cmd/quorvia-connect/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::connect {
namespace {

constexpr const char* kProgram = "/opt/q/quorvia-connect";

// An unexpected stop is recorded as a failure before default Options are returned. Without that
// record, a case that wants Options{} would pass although its line was refused.
Options parseOK(const std::vector<std::string>& args) {
  auto parsed = parseOptions(kProgram, args);
  if (const auto* stop = std::get_if<OptionExit>(&parsed)) {
    ADD_FAILURE() << "unexpected stop " << stop->status << ": " << stop->text;
    return {};
  }
  return std::get<Options>(parsed);
}

// The accept table sees only the fields compared here. A new field in Options has to be added, or
// a wrong value in it would go unnoticed.
bool operator==(const Options& a, const Options& b) {
  return a.native == b.native && a.parentPID == b.parentPID && a.data == b.data &&
         a.devAPI == b.devAPI && a.headless == b.headless && a.pair == b.pair &&
         a.installService == b.installService && a.prepareLANPort == b.prepareLANPort &&
         a.withdrawLANPort == b.withdrawLANPort;
}

// Starts from default Options and lets the case change only what it expects to differ, so the
// remaining fields are checked against their defaults.
template <class F>
Options with(F change) {
  Options o;
  change(o);
  return o;
}

TEST(OptionsTest, UsageListingIsExact) {
  // The listing is sorted by option name. Booleans show no type word, while the others show string
  // or int, and each description stands on its own line after four spaces and a tab.
  EXPECT_EQ(usageText("./qc"),
            "Usage of ./qc:\n"
            "  -data string\n"
            "    \tprivate tavrel identity directory\n"
            "  -dev-api string\n"
            "    \texplicit loopback development manager\n"
            "  -headless\n"
            "    \tLinux device service without local browser UI\n"
            "  -install-service\n"
            "    \tinstall the independent Linux pool service\n"
            "  -native\n"
            "    \tprivate native bootstrap\n"
            "  -pair\n"
            "    \tprint a one-use customer pairing link, then exit\n"
            "  -parent-pid int\n"
            "    \tstop when parent exits\n"
            "  -prepare-lan-port\n"
            "    \tfixed root-only LAN port setup\n"
            "  -withdraw-lan-port\n"
            "    \twithdraw only the owned LAN port\n");
}

struct AcceptCase {
  const char* name;
  std::vector<std::string> args;
  Options want;
};

TEST(OptionsTest, AcceptedCommandLines) {
  const std::vector<AcceptCase> cases = {
      {"nothing", {}, Options{}},
      {"one hyphen", {"-native"}, with([](Options& o) { o.native = true; })},
      {"two hyphens", {"--headless"}, with([](Options& o) { o.headless = true; })},
      {"every Boolean",
       {"-native", "-headless", "-pair", "-install-service", "-prepare-lan-port",
        "-withdraw-lan-port"},
       with([](Options& o) {
         o.native = o.headless = o.pair = o.installService = o.prepareLANPort = o.withdrawLANPort =
             true;
       })},
      {"Boolean set false after =", {"-native", "--native=false"}, Options{}},
      {"last repetition wins",
       {"-pair=T", "-pair=0", "-data", "a", "-data=b"},
       with([](Options& o) { o.data = "b"; })},
      {"value as next argument",
       {"-data", "/tmp/x", "--dev-api", "http://127.0.0.1:1"},
       with([](Options& o) {
         o.data = "/tmp/x";
         o.devAPI = "http://127.0.0.1:1";
       })},
      {"value after =, split at the first =", {"--data=a=b"}, with([](Options& o) {
         o.data = "a=b";
       })},
      {"empty value after =", {"-data=x", "-data="}, Options{}},
      {"next argument taken even when it looks like an option",
       {"-data", "-pair"},
       with([](Options& o) { o.data = "-pair"; })},
      {"Boolean takes no next argument: parsing stops at it",
       {"-native", "false", "-pair"},
       with([](Options& o) { o.native = true; })},
      {"plain word stops parsing", {"word", "-headless"}, Options{}},
      {"lone hyphen stops parsing", {"-", "-pair"}, Options{}},
      {"two hyphens end the options", {"-pair", "--", "-headless", "-nope"}, with([](Options& o) {
         // Only pair is set: a parser that read on past the two hyphens would set headless and
         // then stop at the unknown -nope.
         o.pair = true;
       })},
      {"rest ignored even when malformed",
       {"-parent-pid", "1", "x", "-parent-pid=abc", "-"},
       with([](Options& o) { o.parentPID = 1; })},
      {"int with signs", {"-parent-pid=-7"}, with([](Options& o) { o.parentPID = -7; })},
      {"int with plus", {"-parent-pid", "+42"}, with([](Options& o) { o.parentPID = 42; })},
      {"int maximum", {"-parent-pid=9223372036854775807"}, with([](Options& o) {
         o.parentPID = 9223372036854775807;
       })},
      {"int minimum", {"-parent-pid=-9223372036854775808"}, with([](Options& o) {
         // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
         // integer, so the minimum cannot be one negated literal.
         o.parentPID = -9223372036854775807 - 1;
       })},
      {"leading zeros are decimal", {"-parent-pid=010"}, with([](Options& o) {
         // Read as octal, 010 would give 8.
         o.parentPID = 10;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parseOK(c.args) == c.want);
  }
}

TEST(OptionsTest, EveryBooleanSpelling) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The default is false, so true can only come from the spelling under test.
    EXPECT_TRUE(parseOK({std::string("-pair=") + t}).pair) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -pair sets the value to true first. Otherwise the default false would satisfy
    // the check even if the spelling had been ignored.
    EXPECT_FALSE(parseOK({"-pair", std::string("--pair=") + f}).pair) << f;
  }
}

struct StopCase {
  std::vector<std::string> args;
  int status;
  std::string line;  // empty for a help request
};

TEST(OptionsTest, HelpAndErrorsPrintTheLineThenTheListing) {
  // The first argument that stops parsing decides the outcome: -h before -nope ends with 0, -nope
  // before -h with 2. Messages name an option with one hyphen even when two were typed, so
  // --nope=1 is reported as -nope. Bad syntax quotes the whole argument instead, value included,
  // as in "-=x".
  const std::vector<StopCase> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=no"}, 0, ""},
      {{"-pair", "-h", "-nope"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: \"-nope\""},
      {{"--nope=1"}, 2, "flag provided but not defined: \"-nope\""},
      {{"-H"}, 2, "flag provided but not defined: \"-H\""},
      {{"-nope", "-h"}, 2, "flag provided but not defined: \"-nope\""},
      {{"-pair=yes"}, 2, "invalid boolean value \"yes\" for -pair: parse error"},
      {{"--native=TrUe"}, 2, "invalid boolean value \"TrUe\" for -native: parse error"},
      {{"-headless="}, 2, "invalid boolean value \"\" for -headless: parse error"},
      {{"-parent-pid=abc"}, 2, "invalid value \"abc\" for flag -parent-pid: parse error"},
      {{"-parent-pid="}, 2, "invalid value \"\" for flag -parent-pid: parse error"},
      {{"-parent-pid", "1.5"}, 2, "invalid value \"1.5\" for flag -parent-pid: parse error"},
      {{"-parent-pid=0x10"}, 2, "invalid value \"0x10\" for flag -parent-pid: parse error"},
      {{"-parent-pid=+"}, 2, "invalid value \"+\" for flag -parent-pid: parse error"},
      {{"-parent-pid=+-1"}, 2, "invalid value \"+-1\" for flag -parent-pid: parse error"},
      {{"-parent-pid= 1"}, 2, "invalid value \" 1\" for flag -parent-pid: parse error"},
      {{"-parent-pid=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -parent-pid: value out of range"},
      {{"--parent-pid", "-9223372036854775809"},
       2,
       "invalid value \"-9223372036854775809\" for flag -parent-pid: value out of range"},
      {{"-data"}, 2, "flag needs an argument: -data"},
      {{"-pair", "--dev-api"}, 2, "flag needs an argument: -dev-api"},
      {{"-parent-pid"}, 2, "flag needs an argument: -parent-pid"},
      {{"---x"}, 2, "bad flag syntax: \"---x\""},
      {{"-=x"}, 2, "bad flag syntax: \"-=x\""},
      {{"--=x"}, 2, "bad flag syntax: \"--=x\""},
      // The user's bytes reach the terminal escaped: no sequence retitles or clears it.
      {{"-\x1b]0;pwned\x07"}, 2, R"(flag provided but not defined: "-\x1b]0;pwned\a")"},
      {{"---\x1b[2J"}, 2, R"(bad flag syntax: "---\x1b[2J")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parseOptions(kProgram, c.args);
    const auto* stop = std::get_if<OptionExit>(&parsed);
    // Must end the test on failure, because stop is dereferenced below.
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->status, c.status);
    // A help request has no error line, so its text is the listing alone, without an empty line in
    // front.
    std::string want = c.line.empty() ? usageText(kProgram) : c.line + "\n" + usageText(kProgram);
    EXPECT_EQ(stop->text, want);
  }
}

TEST(OptionsTest, BadValuesAreQuotedSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"grün", "\"grün\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xae", R"("\u202e")"},        // right-to-left override
      {"\xf0\x9f\x94\x8c", "\"\xf0\x9f\x94\x8c\""},
  };
  for (const auto& [raw, quoted] : cases) {
    EXPECT_EQ(quoteText(raw), quoted);
    // None of the raw texts is a Boolean spelling, so parsing has to stop and report the value,
    // which shows that the error line uses the same quoting.
    auto parsed = parseOptions(kProgram, {"-pair=" + raw});
    ASSERT_TRUE(std::holds_alternative<OptionExit>(parsed));
    // The fixed words with their trailing space take 22 bytes and the space after the quoted text
    // one more, hence 23. For the byte 7f the quoted form has 6 bytes, so the first 29 are
    // compared; the rest of the message and the listing are left out.
    EXPECT_EQ(std::get<OptionExit>(parsed).text.substr(0, 23 + quoted.size()),
              "invalid boolean value " + quoted + " ");
  }
}

}  // namespace
}  // namespace quorvia::connect
