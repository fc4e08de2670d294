/*
 * Exercises the management client end to end: a Manager sends HTTP requests to a local
 * ManagementDouble, and the tests compare the raw request bytes, the decoded answer and the error
 * text. The fixture pairs one server with one client, and each test rescripts the server's answers
 * before calling. runClient drives each operation to completion on its own event loop, so the
 * request log can be read straight afterwards. Error texts separate three outcomes: a refusal by
 * status code, a server that could not be reached, and an answer that arrived but is unusable.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorvia/build_settings.hpp"
#include "tavrel/manager.hpp"
#include "tests/manager/harness.hpp"
#include "tests/support/management_double.hpp"

namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using namespace manager_test;

const std::string kInstallation = kTestIdentity.Installation;
const std::string kCredential = kTestIdentity.Credential;

// A binding that passes validation for `connector`, valid for another hour.
std::string profileJson(const std::string& connector, const std::string& services = "[\"web\"]") {
  // The system clock ticks finer than a second, so the sum is cast down to whole seconds since the
  // epoch, the form written into valid_until.
  auto until = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch() + 1h)
                   .count();
  // The services argument is inserted as raw JSON, so callers must pass a complete array such as
  // ["ftp"]; connector is placed inside quotes and must need no escaping.
  return std::string(R"({"pool_id":"pool01","endpoint":"https://)") + settings::kPool01Host +
         R"(:9441","instance_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)" +
         R"("site_id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","connector_id":")" + connector +
         R"(","config_version":3,"policy":{"lan_cidr":"192.168.1.0/24","targets":[],"services":)" +
         services + R"(},"valid_until":)" + std::to_string(until) + "}";
}

// A Status object of exactly `size` bytes.
std::string paddedStatus(std::size_t size) {
  const std::string head = R"({"state":"ready","pad":")";
  const std::string tail = R"("})";
  // The head is 24 characters and the tail 2, so a size of 100 gets 74 fill characters. A size
  // below 26 would wrap around in the unsigned subtraction. The decoder ignores the unknown key
  // "pad", so only the length matters.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Builds a complete chunked response. A body of 9000 bytes becomes pieces of 4000, 4000 and 1000
// with the hexadecimal sizes fa0, fa0 and 3e8, followed by the zero-size chunk that ends the body.
// An empty body yields just that last chunk.
std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 4000) {
    auto piece = body.substr(at, 4000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Gives each test a fresh server with an empty request log and a client pointed at it. The server
// is declared before the manager, so it is built first and destroyed last.
class ManagerRequest : public ::testing::Test {
 protected:
  ManagerRequest() {
    auto made = NewManager(kTestIdentity, server.origin());
    // A constructor cannot use the ASSERT macros, since they return a value-less statement from
    // the function, so a failure here is recorded without stopping.
    EXPECT_TRUE(made.ok()) << made.err.message();
    manager = made.value;
    // Standing answers on all three endpoints mean that a test which scripts nothing still gets a
    // 200 and not the double's 404.
    for (const char* path : {"/api/device/start", "/api/device/profile", "/api/device/network"}) {
      server.answer(path, Answer::json(R"({"state":"pending"})"));
    }
  }

  // The event loop is new for each call, while the manager is reused across calls.
  Result<tavrel::Status> status() {
    return runClient([&](const Context& ctx) { return manager->Status(ctx); });
  }

  // Spells out the whole request, so header order, spelling and the absence of further headers are
  // all part of the check. Content-Length is the byte count of the body.
  std::string expectedRequest(const std::string& path, const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  ManagementDouble server;
  std::shared_ptr<const Manager> manager;
};

TEST_F(ManagerRequest, EachOperationSendsExactlyItsBody) {
  using Call = std::function<asio::awaitable<Error>(const Manager&, const Context&)>;
  // The 7 must reappear as expected_version in the ReportNetwork bodies. Of the network below,
  // only the CIDR is sent; the interface name and the address appear in neither body.
  Profile bound;
  bound.Version = 7;
  const Network lan{"en0", "192.168.1.0/24", "192.168.1.20"};
  struct Case {
    const char* name;
    // All operations are reduced to a bare Error so that they fit one table. Start and Status need
    // a coroutine to drop their value, while ReportNetwork already yields an Error and its
    // awaitable is passed on directly.
    Call call;
    std::string path;
    std::string body;
  } cases[] = {
      {"Start",
       [](const Manager& m, const Context& c) -> asio::awaitable<Error> {
         co_return (co_await m.Start(c)).err;
       },
       "/api/device/start",
       R"({"connector_id":")" + kInstallation + R"(","platform":"mac","secret":")" + kCredential +
           R"("})"},
      {"Status",
       [](const Manager& m, const Context& c) -> asio::awaitable<Error> {
         co_return (co_await m.Status(c)).err;
       },
       "/api/device/profile",
       R"({"connector_id":")" + kInstallation + R"(","secret":")" + kCredential + R"("})"},
      {"ReportNetwork without ethernet",
       [&](const Manager& m, const Context& c) { return m.ReportNetwork(c, lan, bound, false); },
       "/api/device/network",
       R"({"connector_id":")" + kInstallation +
           R"(","expected_version":7,"lan_cidr":"192.168.1.0/24","secret":")" + kCredential +
           R"("})"},
      {"ReportNetwork with ethernet",
       [&](const Manager& m, const Context& c) { return m.ReportNetwork(c, lan, bound, true); },
       "/api/device/network",
       R"({"connector_id":")" + kInstallation +
           R"(","ethernet":true,"expected_version":7,"lan_cidr":"192.168.1.0/24","secret":")" +
           kCredential + R"("})"},
  };
  // Expected bodies list their keys in alphabetical order, and ethernet is left out altogether
  // when false, not sent as false. The log grows across rows, so each row checks for exactly one
  // new entry and compares the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.requests().size();
    auto err = runClient([&](const Context& ctx) { return c.call(*manager, ctx); });
    EXPECT_FALSE(err) << err.message();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().raw, expectedRequest(c.path, c.body));
  }
}

TEST_F(ManagerRequest, CallerFieldsKeepTheirPlaceAndIdentityFieldsWin) {
  json::Map fields;
  fields["zeta"] = json::Value::boolean(true);
  fields["secret"] = json::Value::string("not the credential");
  fields["connector_id"] = json::Value::string("not the installation");
  fields["alpha"] = json::Value::string("<&>");
  auto answer = runClient(
      [&](const Context& ctx) { return manager->request(ctx, "/api/device/profile", fields); });
  ASSERT_TRUE(answer.ok()) << answer.err.message();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"alpha":"\u003c\u0026\u003e","connector_id":")" + kInstallation +
                              R"(","secret":")" + kCredential + R"(","zeta":true})");
}

TEST_F(ManagerRequest, NonOkStatusIsDeniedAndRedirectsAreNeverFollowed) {
  // The redirect target would give a perfectly good answer, so a client that followed a redirect
  // would show up both as a success and as an extra request.
  server.answer("/followed", Answer::json(R"({"state":"ready"})"));
  const std::string elsewhere = server.origin() + "/followed";
  struct Case {
    const char* name;
    Answer answer;
    int denied;  // 0: unreachable
  } cases[] = {
      {"204", Answer::empty(204), 204},
      {"201", Answer::json(R"({"state":"ready"})", 201), 201},
      {"403 with a Status body", Answer::json(R"({"state":"ready"})", 403), 403},
      {"500", Answer::empty(500), 500},
      {"302 without Location", Answer::empty(302), 302},
      {"403 announcing a huge body it never sends",
       Answer::raw("HTTP/1.1 403 Forbidden\r\nContent-Length: 100000000\r\n\r\n"), 403},
      {"301", Answer::redirect(elsewhere, 301), 0},
      {"302", Answer::redirect(elsewhere, 302), 0},
      {"303", Answer::redirect(elsewhere, 303), 0},
      {"307", Answer::redirect(elsewhere, 307), 0},
      {"308", Answer::redirect(elsewhere, 308), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the standing answer again replaces the previous row's answer for the same path.
    server.answer("/api/device/profile", c.answer);
    auto before = server.requests().size();
    auto started = Clock::now();
    auto answer = status();
    // The row that announces 100000000 bytes sends none of them, so a client that waited for the
    // body before reporting the 403 would run into this bound.
    EXPECT_LT(Clock::now() - started, 4s);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.value.State.empty());
    // A redirect with a Location counts as unreachable and carries no status, while the 302
    // without one is reported as denied like any other code.
    if (c.denied == 0) {
      EXPECT_EQ(answer.err.denied(), nullptr);
      EXPECT_EQ(answer.err.message(), kUnreachableText);
    } else {
      ASSERT_NE(answer.err.denied(), nullptr);
      EXPECT_EQ(answer.err.denied()->Status, c.denied);
      EXPECT_EQ(answer.err.message(),
                "Verwaltung verweigert Anfrage (" + std::to_string(c.denied) + ")");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, "/api/device/profile");
  }
}

// The limit applies to the body alone. Only the Content-Length form states the total in advance;
// the chunked and until-close forms oblige the client to count what it has read.
TEST_F(ManagerRequest, AnswerOfMaximumSizeIsReadWhateverTheFramingAndOneByteMoreIsRefused) {
  struct Framing {
    const char* name;
    std::function<Answer(const std::string&)> answer;
  } framings[] = {
      {"Content-Length", [](const std::string& b) { return Answer::json(b); }},
      {"chunked", [](const std::string& b) { return Answer::raw(chunked(b)); }},
      {"until close",
       [](const std::string& b) {
         return Answer::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b);
       }},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    // Exactly kMaxAnswerBytes must still decode, which pins the limit as inclusive.
    server.answer("/api/device/profile", f.answer(paddedStatus(kMaxAnswerBytes)));
    auto fits = status();
    ASSERT_TRUE(fits.ok()) << fits.err.message();
    EXPECT_EQ(fits.value.State, "ready");

    server.answer("/api/device/profile", f.answer(paddedStatus(kMaxAnswerBytes + 1)));
    auto over = status();
    // An oversized body is reported as a bad answer and leaves no partly filled Status behind.
    EXPECT_EQ(over.err.message(), kBadAnswerText);
    EXPECT_TRUE(over.value.State.empty());
  }
}

TEST_F(ManagerRequest, DecodesLenientlyAndValidatesAnyBinding) {
  // Rows may stop early because the later members have defaults: a row with just a name, a body
  // and an error expects a refusal, and one with an empty error expects success.
  struct Case {
    const char* name;
    std::string body;
    std::string error = "";  // empty: accepted
    std::string state = "";
    std::string code = "";
    double expires = 0;
    bool bound = false;
  } cases[] = {
      {"unknown keys ignored, keys matched without case",
       R"({"STATE":"pending","Code":"abc","expires":12.5,"extra":{"x":[1,null]},"more":true})", "",
       "pending", "abc", 12.5},
      {"profile null", R"({"state":"ready","profile":null})", "", "ready"},
      {"profile absent", R"({"state":"ready"})", "", "ready"},
      {"valid binding", R"({"state":"ready","profile":)" + profileJson(kInstallation) + "}", "",
       "ready", "", 0, true},
      {"binding of another connector",
       R"({"state":"ready","profile":)" + profileJson("fedcba9876543210fedcba9876543210") + "}",
       "Ungültige oder abgelaufene Poolbindung"},
      {"binding failing a later rule keeps its own error",
       R"({"state":"ready","profile":)" + profileJson(kInstallation, R"(["ftp"])") + "}",
       "Ungültige Dienstfreigabe"},
      {"state of the wrong type", R"({"state":5})", kBadAnswerText},
      {"expires of the wrong type", R"({"state":"pending","expires":"soon"})", kBadAnswerText},
      {"profile of the wrong type", R"({"state":"ready","profile":"pool01"})", kBadAnswerText},
      {"version of the wrong type", R"({"state":"ready","profile":{"config_version":"3"}})",
       kBadAnswerText},
      {"array", "[]", kBadAnswerText},
      {"not JSON", "state=ready", kBadAnswerText},
      {"trailing garbage", R"({"state":"ready"}x)", kBadAnswerText},
      {"empty body", "", kBadAnswerText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer("/api/device/profile", Answer::json(c.body));
    auto answer = status();
    if (!c.error.empty()) {
      EXPECT_EQ(answer.err.message(), c.error);
      // The server answered 200 in each row, so a refusal here comes from decoding or validation
      // and must not look like a denial by the server.
      EXPECT_EQ(answer.err.denied(), nullptr);
      // Several refused bodies do contain a valid state, such as "ready" beside another
      // connector's binding. The state must be dropped together with the binding, so a caller
      // never sees half an answer.
      EXPECT_TRUE(answer.value.State.empty());
      EXPECT_FALSE(answer.value.Profile.has_value());
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.err.message();
    EXPECT_EQ(answer.value.State, c.state);
    EXPECT_EQ(answer.value.Code, c.code);
    EXPECT_EQ(answer.value.Expires, c.expires);
    // This must stop the test, because the checks below dereference the profile.
    ASSERT_EQ(answer.value.Profile.has_value(), c.bound);
    if (c.bound) {
      EXPECT_EQ(answer.value.Profile->Connector, kInstallation);
      EXPECT_EQ(answer.value.Profile->Version, 3);
    }
  }
}

TEST_F(ManagerRequest, RequestLimitCoversEveryPhase) {
  // Replaces the fixture's client with one limited to 300 ms, so that the three stalls end
  // quickly.
  auto made = NewManager(kTestIdentity, server.origin(), 300ms);
  ASSERT_TRUE(made.ok()) << made.err.message();
  manager = made.value;
  struct Case {
    const char* name;
    Answer answer;
    // The text depends on how far the answer got: until the header is complete the server counts
    // as unreachable, and after that a missing rest of the body makes it a bad answer.
    const char* error;
  } cases[] = {
      {"no answer at all", Answer::hang(), kUnreachableText},
      {"header never finished", Answer::stall("HTTP/1.1 200 OK\r\nContent-"), kUnreachableText},
      {"body never finished",
       Answer::stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"state\":"), kBadAnswerText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer("/api/device/profile", c.answer);
    auto before = server.requests().size();
    auto started = Clock::now();
    auto answer = status();
    auto took = Clock::now() - started;
    EXPECT_EQ(answer.err.message(), c.error);
    // The lower bound, 50 ms under the limit, shows that the limit ended the request and not some
    // earlier failure.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    // One new entry means that the timeout did not trigger a second attempt.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(ManagerRequest, CallerCancellationAndDeadlineEndTheRequest) {
  // The server never answers, so only the caller's context can end the request within the bound
  // checked below.
  server.answer("/api/device/profile", Answer::hang());
  struct Case {
    const char* name;
    std::function<Context(const Context&)> derive;
    bool reachesServer;
  } cases[] = {
      {"deadline", [](const Context& root) { return root.withTimeout(150ms); }, true},
      {"cancelled while waiting",
       [](const Context& root) {
         Context child = root.withCancel();
         auto timer = std::make_shared<asio::steady_timer>(root.executor(), 150ms);
         // The handler holds the timer's shared pointer, which keeps the timer alive after derive
         // returns. It also holds a copy of child, and cancelling that copy cancels the context
         // handed to Status.
         timer->async_wait([child, timer](const boost::system::error_code&) { child.cancel(); });
         return child;
       },
       true},
      {"cancelled before the call",
       [](const Context& root) {
         Context child = root.withCancel();
         child.cancel();
         return child;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.requests().size();
    auto started = Clock::now();
    auto answer = runClient([&](const Context& root) -> asio::awaitable<Result<tavrel::Status>> {
      // The derived context is kept in this coroutine's frame so that it lives until Status has
      // finished.
      Context derived = c.derive(root);
      co_return co_await manager->Status(derived);
    });
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(answer.err.message(), kUnreachableText);
    // For the context cancelled beforehand this waits the full 300 ms and must see nothing, which
    // shows that no request was sent at all.
    EXPECT_EQ(server.waitForRequests(before + 1, 300ms), c.reachesServer);
  }
}

TEST(ManagerTransport, FailuresToReachTheServerAreUnreachableAndBadOriginsAreReported) {
  // A port that was just free: bind, note it, release it.
  asio::io_context scratch;
  // Port 0 asks for any free port; once the acceptor is closed, a connection to that number should
  // find no listener.
  asio::ip::tcp::acceptor probe(scratch, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();

  ManagementDouble garbage;
  // These bytes are not an HTTP status line, so the connection succeeds but the reply cannot be
  // parsed.
  garbage.answer("/api/device/profile", Answer::raw("hello\r\n\r\n"));

  struct Case {
    std::string base;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + closedPort, kUnreachableText},
      {garbage.origin(), kUnreachableText},
      {"ftp://127.0.0.1:" + std::to_string(garbage.port()), kUnreachableText},
      {"http://127.0.0.1:99999", kUnreachableText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The Manager is constructed directly because NewManager refuses origins such as the ftp one
    // before any request could be made.
    Manager manager(c.base, kTestIdentity);
    auto answer = runClient([&](const Context& ctx) { return manager.Status(ctx); });
    EXPECT_EQ(answer.err.message(), c.error);
  }
  // Two rows point at this server's port, yet only the http one may arrive; the ftp row must fail
  // before sending a request.
  EXPECT_EQ(garbage.requests().size(), 1u);

  // The unclosed bracket makes the URL impossible to parse. That is reported with the full URL,
  // including the path appended to the base, so a wrong setting can be told apart from a server
  // that is down.
  Manager malformed("http://[::1", kTestIdentity);
  auto answer = runClient([&](const Context& ctx) { return malformed.Status(ctx); });
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.err.message(), kUnreachableText);
  EXPECT_NE(answer.err.message().find("http://[::1/api/device/profile"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::tavrel
