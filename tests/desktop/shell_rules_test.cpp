/*
 * Pins down the shell's decisions about text that reaches it from outside: URLs, page messages,
 * links and command-line arguments. The tests are mainly tables of inputs with the expected
 * answer, where many refused rows differ from an accepted one in a single detail. The navigation,
 * message and link tests share one page origin, made by running a sample launch line through
 * checkLaunchLine, so they depend on that check accepting it. The last tests cover the self-test
 * switch and the arguments it leads to for the connector.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <string>
#include <vector>

#include "desktop/shell/child_command.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/shell_urls.hpp"

namespace quorvia::desktop {
namespace {

const std::string kHex(64, 'a');
// 64 lower-case hex digits, like kHex, but with different digits, so that cutting or adding one
// gives the 63 and 65 digit cases below.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPortal = "connect.quorvia.example";
// Built from kToken, so it has to stay below it: constants in one source file are initialized in
// the order they are written.
const std::string kPage = "http://127.0.0.1:4711/#" + kToken;

// Dereferences the result without a check, so kPage must remain a line that checkLaunchLine
// accepts; the first row of LaunchLineCheck tests exactly that.
boost::urls::url origin() {
  return *checkLaunchLine(kPage);
}

struct Case {
  std::string text;
  bool expected;
};

TEST(ShellRulesTest, LoopbackRule) {
  const std::vector<Case> cases{
      {"http://127.0.0.1:80/", true},
      {"http://127.0.0.1:4711/any/path#any-fragment", true},
      {"http://127.0.0.1:0/", true},
      {"HTTP://127.0.0.1:4711/", false},  // the scheme is compared as written
      {"https://127.0.0.1:4711/", false},
      {"http://localhost:4711/", false},
      {"http://[::1]:4711/", false},
      {"http://127.1:4711/", false},
      {"http://127.0.0.01:4711/", false},
      {"http://127.0.0.%31:4711/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:65536/", false},
      {"http://user@127.0.0.1:4711/", false},
      {"http://user:pw@127.0.0.1:4711/", false},
      {"http://:pw@127.0.0.1:4711/", false},
      {"http://@127.0.0.1:4711/", false},
      {"http://127.0.0.1:4711/?", false},
      {"http://127.0.0.1:4711/?a=b", false},
  };
  for (const auto& c : cases) {
    auto url = boost::urls::parse_uri(c.text);
    // Every row must parse, so that a refusal comes from local() and not from the parser. Port
    // 65536, for example, is valid URL syntax, which allows any run of digits.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(local(*url), c.expected) << c.text;
  }
}

TEST(ShellRulesTest, LaunchLineCheck) {
  // Stricter than the loopback rule: the path must be exactly "/" and the fragment exactly 64
  // lower-case hex digits. Nothing is trimmed, so a carriage return, which LaunchLineReader leaves
  // in the line, makes the line fail here.
  const std::vector<Case> cases{
      {kPage, true},
      {"http://127.0.0.1:1/#" + kHex, true},
      {"http://127.0.0.1:4711/#" + kToken.substr(1), false},  // 63 digits
      {"http://127.0.0.1:4711/#" + kToken + "0", false},      // 65 digits
      {"http://127.0.0.1:4711/#" + std::string(64, 'A'), false},
      {"http://127.0.0.1:4711/#" + std::string(63, 'a') + "g", false},
      {"http://127.0.0.1:4711/", false},
      {"http://127.0.0.1:4711/#", false},
      {"http://127.0.0.1:4711/index.html#" + kToken, false},
      {"http://127.0.0.1:4711#" + kToken, false},  // empty path
      {"http://127.0.0.1/#" + kToken, false},
      {"http://127.0.0.1:4711/?x=1#" + kToken, false},
      {"http://u:p@127.0.0.1:4711/#" + kToken, false},
      {"https://127.0.0.1:4711/#" + kToken, false},
      {"http://localhost:4711/#" + kToken, false},
      {kPage + "\r", false},
      {" " + kPage, false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto url = checkLaunchLine(c.text);
    EXPECT_EQ(url.has_value(), c.expected) << c.text;
    if (url) {
      EXPECT_EQ(url->buffer(), c.text) << "the page is loaded with its fragment";
    }
  }
}

TEST(ShellRulesTest, NavigationPolicy) {
  // Path and fragment are free, but scheme, host and port must be those of the origin: 4712 fails
  // against 4711. A query is refused even on the page's own origin.
  const std::vector<Case> cases{
      {"http://127.0.0.1:4711/", true},
      {"http://127.0.0.1:4711/app.js", true},
      {"http://127.0.0.1:4711/sub/frame.html#x", true},
      {"http://127.0.0.1:4711/#" + kToken, true},
      {"http://127.0.0.1:4711/?q=1", false},
      {"http://127.0.0.1:4712/", false},
      {"http://localhost:4711/", false},
      {"https://127.0.0.1:4711/", false},
      {"about:blank", false},
      {"http://127.0.0.1/", false},
      {"http://u@127.0.0.1:4711/", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"https://connect.quorvia.example/connect#code=" + kHex, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowNavigation(c.text, origin()), c.expected) << c.text;
    // Without an origin nothing may load, not even the addresses that are allowed once it is set.
    EXPECT_FALSE(allowNavigation(c.text, std::nullopt)) << "before the origin is set: " << c.text;
  }
  EXPECT_FALSE(allowNavigation(std::nullopt, origin())) << "a request without a URL";
}

TEST(ShellRulesTest, MessagesAreTakenOnlyFromThePagesMainFrame) {
  struct MessageCase {
    MessageSource source;
    bool expected;
  };
  // Each refused row changes one field of the accepted first row, so every field is shown to
  // matter on its own. The name is compared with its case, and a missing port does not count as a
  // match.
  const std::vector<MessageCase> cases{
      {{"openURL", true, "http", "127.0.0.1", 4711}, true},
      {{"openUrl", true, "http", "127.0.0.1", 4711}, false},
      {{"openURL", false, "http", "127.0.0.1", 4711}, false},
      {{"openURL", true, "https", "127.0.0.1", 4711}, false},
      {{"openURL", true, "http", "localhost", 4711}, false},
      {{"openURL", true, "http", "127.0.0.1", 4712}, false},
      {{"openURL", true, "http", "127.0.0.1", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptMessage(c.source, origin()), c.expected)
        << c.source.name << " " << c.source.mainFrame << " " << c.source.protocol << "://"
        << c.source.host << ":" << c.source.port.value_or(0);
  }
  EXPECT_FALSE(acceptMessage({"openURL", true, "http", "127.0.0.1", 4711}, std::nullopt))
      << "a message posted before the origin is set";
}

TEST(ShellRulesTest, LinkKinds) {
  // The two accepted forms. An activation link is https on the portal's host with the path
  // /connect and a fragment of code= and 64 hex digits; an instance link looks like a launch line,
  // but on a port other than the page's own 4711.
  const std::string activation = "https://" + kPortal + "/connect#code=" + kHex;
  const std::string instance = "http://127.0.0.1:5000/#" + kHex;
  struct LinkCase {
    std::string text;
    LinkKind expected;
  };
  // Spellings that mean the same to a browser are still refused, such as :443, the default https
  // port. The host must match as a whole, so a longer name that merely begins with the portal's is
  // none. The NUL is added as a std::string of length 1, because a "\0" literal would be appended
  // as an empty C string.
  const std::vector<LinkCase> cases{
      {activation, LinkKind::activation},
      {instance, LinkKind::instance},
      {"https://" + kPortal + ":443/connect#code=" + kHex, LinkKind::none},
      {"https://" + kPortal + "/connect#code=" + std::string(64, 'A'), LinkKind::none},
      {"https://" + kPortal + "/connect#code=" + std::string(63, 'a'), LinkKind::none},
      {"https://" + kPortal + "/connect#code=" + std::string(65, 'a'), LinkKind::none},
      {"https://" + kPortal + "/connect?x=1#code=" + kHex, LinkKind::none},
      {"https://" + kPortal + "/Connect#code=" + kHex, LinkKind::none},
      {"https://" + kPortal + "/connect/#code=" + kHex, LinkKind::none},
      {"https://" + kPortal + "/connect#" + kHex, LinkKind::none},
      {"https://" + kPortal + "/connect", LinkKind::none},
      {"http://" + kPortal + "/connect#code=" + kHex, LinkKind::none},
      {"https://evil.example/connect#code=" + kHex, LinkKind::none},
      {"https://" + kPortal + ".evil.example/connect#code=" + kHex, LinkKind::none},
      {"https://user@" + kPortal + "/connect#code=" + kHex, LinkKind::none},
      {"http://127.0.0.1:4711/#" + kHex, LinkKind::none},  // the page's own port
      {"http://127.0.0.1:5000/index.html#" + kHex, LinkKind::none},
      {"http://127.0.0.1:5000/", LinkKind::none},
      {"http://127.0.0.1:5000/#" + std::string(64, 'A'), LinkKind::none},
      {"http://localhost:5000/#" + kHex, LinkKind::none},
      {"http://127.0.0.1:5000/?a#" + kHex, LinkKind::none},
      {"http://127.0.0.1/#" + kHex, LinkKind::none},
      {"file:///etc/passwd", LinkKind::none},
      // The whole text decides: what follows a NUL character is part of it.
      {activation + std::string(1, '\0'), LinkKind::none},
      {activation + std::string(1, '\0') + "@evil.example/", LinkKind::none},
      {instance + std::string(1, '\0') + "x", LinkKind::none},
      {"", LinkKind::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLink(c.text, origin(), kPortal), c.expected) << c.text;
  }
}

TEST(ShellRulesTest, SelfTestSwitch) {
  struct ArgsCase {
    std::vector<std::string> argv;
    bool expected;
  };
  // The switch counts at any position, the first included, but only as a whole argument: a value
  // after it, a single dash or a longer or shorter word does not turn it on.
  const std::vector<ArgsCase> cases{
      {{"quorvia"}, false},
      {{"quorvia", "--smoke-test"}, true},
      {{"quorvia", "-x", "--smoke-test", "y"}, true},
      {{"--smoke-test"}, true},  // the program path counts too
      {{"quorvia", "--smoke-test=1"}, false},
      {{"quorvia", "-smoke-test"}, false},
      {{"quorvia", "--smoke-tests"}, false},
      {{"quorvia", "--smoke"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smokeRequested(c.argv), c.expected) << ::testing::PrintToString(c.argv);
  }
}

TEST(ShellRulesTest, OnlyTheSelfTestRunsOnItsOwn) {
  struct ArgsCase {
    std::vector<std::string> argv;
    Instance expected;
  };
  // These rows follow the switch table above: where the exact switch is present the run is
  // Instance::own, otherwise Instance::unique. Near misses such as --smoke-test=1 therefore stay
  // with the ordinary instance.
  const std::vector<ArgsCase> cases{
      {{"quorvia"}, Instance::unique},
      {{"/usr/bin/quorvia", "--other", "x"}, Instance::unique},
      {{"quorvia", "--smoke-test"}, Instance::own},
      {{"quorvia", "-x", "--smoke-test", "y"}, Instance::own},
      {{"quorvia", "--smoke-test=1"}, Instance::unique},
      {{"quorvia", "-smoke-test"}, Instance::unique},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instanceFor(c.argv), c.expected) << ::testing::PrintToString(c.argv);
  }
}

TEST(ShellRulesTest, ConnectorArguments) {
  // The process id is passed as decimal text. Comparing whole vectors fixes the order as well as
  // the content, so each option stays directly before its value.
  EXPECT_EQ(childArguments(321, std::nullopt),
            (std::vector<std::string>{"--native", "--parent-pid", "321"}));
  // A self-test folder adds two options: --data, with "identity" appended to the folder, and
  // --dev-api. Without a folder neither is passed.
  EXPECT_EQ(childArguments(321, std::filesystem::path("/tmp/trelmo/tavrel-smoke-x")),
            (std::vector<std::string>{"--native", "--parent-pid", "321", "--data",
                                      "/tmp/trelmo/tavrel-smoke-x/identity", "--dev-api",
                                      "http://127.0.0.1:1"}));
}

}  // namespace
}  // namespace quorvia::desktop
