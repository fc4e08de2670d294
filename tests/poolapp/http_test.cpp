/*
 * Drives the controller's local HTTP API by calling ServeHTTP directly, with a management double
 * standing behind it. The Api fixture keeps a controller across the calls of a test: each call
 * runs on its own event loop until it ends, and what it changed is read back through GET
 * /api/state. Run is not started there, so no polling cycle touches the state or the double.
 * StateDocument does start Run, inside a site namespace, because its exact bytes include a polled
 * message and a network list. Requests carry the token of the current controller, so build must
 * come before request.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/manager.hpp"
#include "tests/poolapp/harness.hpp"
#include "tests/support/sandbox.hpp"

namespace quorvia::poolapp::test {
namespace {

using quorvia::testing::Answer;
using quorvia::testing::ManagementDouble;

// 64 characters is the length the pairing answer must have; the failure cases cut it to 63 or
// extend it to 65.
const std::string kCode(64, 'c');
// Compared as one string, so a change in the order or spacing of the directives fails the tests as
// well as a change of meaning.
const std::string kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// A missing header reads as "(none)", which keeps it apart in failure output from a header that is
// present but empty.
std::string header(const Response& res, const std::string& name) {
  auto it = res.find(name);
  return it == res.end() ? "(none)" : std::string(it->value());
}

// Uses EXPECT rather than ASSERT so that one bad answer reports each wrong header. The refusal,
// success and static file tests share it, which holds these four headers to the same values on
// error answers too.
void expectSecurityHeaders(const Response& res, const std::string& what) {
  EXPECT_EQ(header(res, "Cache-Control"), "no-store") << what;
  EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(header(res, "Content-Security-Policy"), kCSP) << what;
}

// The local API of a fresh controller whose management server is a double on loopback.
class Api : public ::testing::Test {
 public:
  // Builds with the manager's own request timeout; a test that needs a shorter one calls build
  // again, which replaces the controller.
  void SetUp() override { build(tavrel::kRequestTimeout); }

  // A fresh controller whose management requests are bounded by `requestTimeout`.
  void build(Clock::duration requestTimeout) {
    // The manager talks to the double's origin with the same installation and credential that
    // App::New gets below.
    auto manager = tavrel::NewManager(tavrel::Identity{kInstallation, kCredential},
                                      management_.origin(), requestTimeout);
    ASSERT_TRUE(manager.ok()) << manager.err.message();
    auto app = App::New(manager.value, kInstallation, kCredential, kHost);
    ASSERT_TRUE(app.ok()) << app.err.message();
    // Assigned last, so a failed step above leaves the earlier controller in place. A new
    // controller has a new token: requests made before this point do not fit it.
    app_ = std::move(app.value);
  }

  // Runs one request to its end. runLoop returns after the coroutine has ended, so capturing the
  // local out and req by reference is sound. The loop is gone afterwards while app_ lives on,
  // which is how one call's effect is visible to the next.
  Response call(Request req) {
    Response out;
    runLoop([&](asio::io_context&) -> asio::awaitable<void> {
      out = co_await serve(*app_, std::move(req));
    });
    return out;
  }

  // Reads the token from app_ at the time of the call. Tests start from this fully valid request
  // and spoil one thing, so that a refusal can be put down to that one thing.
  Request request(const std::string& method, const std::string& path,
                  const std::string& body = "{}") {
    return apiRequest(*app_, method, path, body);
  }

  // Reads the state the way a client does, through the API. The checks are EXPECT because ASSERT_*
  // cannot return from a function with a result; a document that fails to parse still marks the
  // test as failed.
  json::Value state() {
    auto res = call(request("GET", "/api/state"));
    EXPECT_EQ(res.result_int(), 200u);
    auto doc = json::parse(res.body());
    EXPECT_TRUE(doc.ok()) << res.body();
    return doc.value;
  }

  // Declared before app_ and therefore destroyed after it, so the double outlives the controller
  // that points at it.
  ManagementDouble management_;
  std::shared_ptr<App> app_;
};

// A null manager is enough here, since the test reads nothing but the token and the launch URL.
// Two controllers with the same arguments must still differ in their tokens.
TEST(AppNew, TokenAndLaunchURL) {
  auto a = App::New(nullptr, kInstallation, kCredential, kHost).value;
  auto b = App::New(nullptr, kInstallation, kCredential, kHost).value;
  EXPECT_TRUE(validHex(a->token(), 64));
  // Pins lower case on its own, whatever validHex accepts.
  EXPECT_EQ(a->token().find_first_of("ABCDEF"), std::string::npos) << a->token();
  EXPECT_NE(a->token(), b->token());
  // The token sits in the fragment, which a browser keeps to itself and does not send in the
  // request for the page.
  EXPECT_EQ(a->LaunchURL(), "http://" + kHost + "/#" + a->token());
}

// adaptProxy takes ownership of a server of any fitting type and presents it as a Proxy. The test
// follows both calls through the adapter to the wrapped object.
TEST(AppNew, AdaptedProxyForwardsBothCalls) {
  struct Server {
    std::string LaunchURL() const { return "http://127.0.0.1:9/#t"; }
    // Returns an Error, unlike Proxy::Close, which returns nothing; the adapter has to bridge that
    // difference.
    Error Close() {
      ++*closed;
      return {};
    }
    // Shared so that the copy taken before the move still reads the count once the adapter owns
    // the server.
    std::shared_ptr<int> closed = std::make_shared<int>(0);
  };
  auto server = std::make_unique<Server>();
  auto closed = server->closed;
  auto proxy = adaptProxy(std::move(server));
  EXPECT_EQ(proxy->LaunchURL(), "http://127.0.0.1:9/#t");
  proxy->Close();
  // The second Close must arrive as well: the adapter forwards each call instead of remembering
  // that it has closed, hence the count of 2.
  proxy->Close();
  EXPECT_EQ(*closed, 2);
}

// Runs in a child process because a seccomp filter cannot be removed once installed; in the test
// process it would spoil the tests that follow.
TEST(AppNew, AFailingRandomSourceIsReturnedAsTheError) {
  QUORVIA_REQUIRE_SECCOMP();
  const auto child = quorvia::testing::runInChild([] {
    // A failed setup yields its own text, so it cannot pass for the expected error below.
    if (!quorvia::testing::breakRandomSource()) return std::string("setup: seccomp");
    auto app = App::New(nullptr, kInstallation, kCredential, kHost);
    return app.ok() ? std::string("made an app without a token") : app.err.message();
  });
  ASSERT_TRUE(child.exited);
  // The second half is the system's text for EIO, so the cause from the random source reaches the
  // caller along with the step that failed.
  EXPECT_EQ(child.output, "read random source: Input/output error");
}

// Before any action the texts are empty strings while the profile is a real null, and member keeps
// the two apart. The network list depends on the machine, so no more than its opening bracket is
// checked.
TEST_F(Api, InitialStateDocument) {
  auto doc = state();
  EXPECT_EQ(member(doc, "state"), "unpaired");
  EXPECT_EQ(member(doc, "message"), kUnpairedText);
  EXPECT_EQ(member(doc, "profile"), "null");
  EXPECT_EQ(member(doc, "activation_url"), "");
  EXPECT_EQ(member(doc, "active"), "false");
  EXPECT_EQ(member(doc, "open_url"), "");
  EXPECT_EQ(member(doc, "lan_approved"), "false");
  EXPECT_EQ(member(doc, "network"), "");
  EXPECT_EQ(member(doc, "networks").front(), '[');
}

// One refused request. make runs when the loop reaches the case, because the request is moved into
// the call; body leaves out the newline that the comparison adds.
struct Refusal {
  const char* name;
  std::function<Request(Api&)> make;
  unsigned status;
  const char* body;
};

// Every refused request: its status, its plain-text body, the security headers; and a refused
// action changes nothing.
TEST_F(Api, RefusedRequests) {
  const std::string token = app_->token();
  // The wrapper {"network":""} is 14 bytes, so this is 4096 - 14 + 1 = 4083 characters and the
  // whole body is 4097, one over the limit.
  const std::string bigValue(4096 - std::string(R"({"network":""})").size() + 1, 'x');
  // Works on its own copy of the request and hands it back, so each case changes just the named
  // header of an otherwise valid request.
  auto with = [](Request r, const std::string& name, const std::string& value) {
    r.headers.set(name, value);
    return r;
  };
  auto without = [](Request r, const std::string& name) {
    r.headers.erase(name);
    return r;
  };
  // The cases also fix the order of the checks. An unknown API path without a token gets 403, with
  // one 400, so the token is judged before the path. With valid headers, a POST to an unknown
  // action is 404, while other methods on API paths outside the one readable document are 400.
  // Outside /api/ a wrong method, query or path gives 404.
  const std::vector<Refusal> cases = {
      {"Host localhost",
       [&](Api& t) { return with(t.request("GET", "/api/state"), "Host", "localhost:4321"); }, 403,
       "Denied"},
      {"Host localhost for the page",
       [&](Api& t) { return with(t.request("GET", "/"), "Host", "localhost:4321"); }, 403,
       "Denied"},
      {"Host without port",
       [&](Api& t) { return with(t.request("GET", "/api/state"), "Host", "127.0.0.1"); }, 403,
       "Denied"},
      {"no Host", [&](Api& t) { return without(t.request("GET", "/api/state"), "Host"); }, 403,
       "Denied"},
      {"token last character differs",
       [&](Api& t) {
         // Changes the last character to another hex digit, so length and alphabet stay right and
         // a comparison that stops early would let it through.
         std::string bad = token;
         bad.back() = bad.back() == '0' ? '1' : '0';
         return with(t.request("GET", "/api/state"), "Authorization", "Local " + bad);
       },
       403, "Denied"},
      {"token one byte longer",
       [&](Api& t) {
         // The right token is a complete prefix here, so comparing no more than the token's own
         // length would accept it.
         return with(t.request("GET", "/api/state"), "Authorization", "Local " + token + "0");
       },
       403, "Denied"},
      {"token one byte shorter",
       [&](Api& t) {
         return with(t.request("GET", "/api/state"), "Authorization", "Local " + token.substr(1));
       },
       403, "Denied"},
      {"bearer instead of Local",
       [&](Api& t) {
         return with(t.request("GET", "/api/state"), "Authorization", "Bearer " + token);
       },
       403, "Denied"},
      {"no Authorization",
       [&](Api& t) { return without(t.request("GET", "/api/state"), "Authorization"); }, 403,
       "Denied"},
      {"token on an unknown API path",
       [&](Api& t) { return without(t.request("GET", "/api/nothing"), "Authorization"); }, 403,
       "Denied"},
      {"POST without Origin",
       [&](Api& t) {
         // These POST cases carry a body that would select network "x". Had one got through, the
         // network check after the loop would show it.
         return without(t.request("POST", "/api/select-network", R"({"network":"x"})"), "Origin");
       },
       403, "Denied"},
      {"POST from localhost",
       [&](Api& t) {
         return with(t.request("POST", "/api/select-network", R"({"network":"x"})"), "Origin",
                     "http://localhost:4321");
       },
       403, "Denied"},
      {"POST from https",
       [&](Api& t) {
         return with(t.request("POST", "/api/select-network", R"({"network":"x"})"), "Origin",
                     "https://" + kHost);
       },
       403, "Denied"},
      {"charset on the Content-Type",
       [&](Api& t) {
         // The type must match exactly; even a harmless parameter is refused, and with 400 rather
         // than the 403 of the Host, token and Origin checks.
         return with(t.request("POST", "/api/connect"), "Content-Type",
                     "application/json; charset=utf-8");
       },
       400, "Denied"},
      {"no Content-Type",
       [&](Api& t) {
         return without(t.request("POST", "/api/select-network", R"({"network":"x"})"),
                        "Content-Type");
       },
       400, "Denied"},
      {"4097-byte body",
       [&](Api& t) {
         return t.request("POST", "/api/select-network", R"({"network":")" + bigValue + R"("})");
       },
       400, "Denied"},
      {"reader that ignores the limit",
       [&](Api& t) {
         // Replaces the body reader with one that disregards the size it is given and returns 5000
         // + 14 = 5014 bytes. The length must therefore be checked again after reading.
         auto r = t.request("POST", "/api/select-network");
         r.body = [](std::size_t) -> asio::awaitable<Result<std::string>> {
           co_return R"({"network":")" + std::string(5000, 'y') + R"("})";
         };
         return r;
       },
       400, "Denied"},
      {"unreadable body",
       [&](Api& t) {
         // The reader fails instead of returning text. The answer is the same plain "Denied" as
         // for a bad body, so the reader's message does not reach the client.
         auto r = t.request("POST", "/api/select-network");
         r.body = [](std::size_t) -> asio::awaitable<Result<std::string>> {
           co_return Error("unexpected EOF");
         };
         return r;
       },
       400, "Denied"},
      {"a number value",
       [&](Api& t) { return t.request("POST", "/api/connect", R"({"network":"x","n":1})"); }, 400,
       "Denied"},
      {"a nested object",
       [&](Api& t) { return t.request("POST", "/api/select-network", R"({"network":{"a":"b"}})"); },
       400, "Denied"},
      {"an array", [&](Api& t) { return t.request("POST", "/api/select-network", R"(["x"])"); },
       400, "Denied"},
      {"a string", [&](Api& t) { return t.request("POST", "/api/select-network", R"("x")"); }, 400,
       "Denied"},
      {"broken JSON",
       [&](Api& t) { return t.request("POST", "/api/select-network", R"({"network":"x")"); }, 400,
       "Denied"},
      {"empty body", [&](Api& t) { return t.request("POST", "/api/select-network", ""); }, 400,
       "Denied"},
      {"trailing bytes",
       [&](Api& t) { return t.request("POST", "/api/select-network", R"({"network":"x"} {})"); },
       400, "Denied"},
      {"POST to an unknown action",
       [&](Api& t) { return t.request("POST", "/api/approve", R"({"network":"x"})"); }, 404,
       "Not found"},
      {"POST to the state", [&](Api& t) { return t.request("POST", "/api/state"); }, 404,
       "Not found"},
      {"GET of an action", [&](Api& t) { return t.request("GET", "/api/connect"); }, 400, "Denied"},
      {"GET of an unknown API path", [&](Api& t) { return t.request("GET", "/api/nothing"); }, 400,
       "Denied"},
      {"PUT of the state", [&](Api& t) { return t.request("PUT", "/api/state"); }, 400, "Denied"},
      {"HEAD of the state", [&](Api& t) { return t.request("HEAD", "/api/state"); }, 400, "Denied"},
      {"HEAD of the page", [&](Api& t) { return t.request("HEAD", "/"); }, 404,
       "404 page not found"},
      {"POST to the page", [&](Api& t) { return t.request("POST", "/"); }, 404,
       "404 page not found"},
      {"the page with a query",
       [&](Api& t) {
         // For static paths any query makes the path unknown, whereas /api/state ignores one.
         auto r = t.request("GET", "/");
         r.query = "x=1";
         return r;
       },
       404, "404 page not found"},
      {"the script with a query",
       [&](Api& t) {
         // A query without an equals sign counts just the same.
         auto r = t.request("GET", "/app.js");
         r.query = "v";
         return r;
       },
       404, "404 page not found"},
      {"/index.html", [&](Api& t) { return t.request("GET", "/index.html"); }, 404,
       "404 page not found"},
      {"/api without slash", [&](Api& t) { return t.request("GET", "/api"); }, 404,
       "404 page not found"},
      {"an unknown file", [&](Api& t) { return t.request("GET", "/favicon.ico"); }, 404,
       "404 page not found"},
  };
  // The cases share one controller and run in order, so an effect of any of them would still be
  // there for the checks after the loop.
  for (const auto& c : cases) {
    auto res = call(c.make(*this));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), std::string(c.body) + "\n") << c.name;
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.name;
    expectSecurityHeaders(res, c.name);
  }
  // No refused action reached the controller or the management server.
  auto doc = state();
  EXPECT_EQ(member(doc, "network"), "");
  EXPECT_EQ(member(doc, "state"), "unpaired");
  // With no polling in this fixture, a single entry here would mean that a refused connect had
  // been sent on.
  EXPECT_TRUE(management_.requests().empty());
}

// Origin is demanded of the POST actions but not of this read, and a query on it is ignored. The
// document ends in a newline, like the other answers of the API.
TEST_F(Api, StateNeedsNoOriginAndAnswersJSON) {
  auto req = request("GET", "/api/state");
  req.headers.erase("Origin");
  req.query = "ignored=1";
  auto res = call(std::move(req));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(res.body().back(), '\n');
  expectSecurityHeaders(res, "state");
}

TEST_F(Api, StaticFilesWithTheirTypes) {
  // contains is a fragment typical of the file, enough to show that the path led to the right
  // content without pinning the whole file.
  struct File {
    const char* path;
    const char* type;
    const char* contains;
  };
  const File files[] = {
      {"/", "text/html; charset=utf-8", R"(<script src="/app.js" defer></script>)"},
      {"/app.js", "text/javascript; charset=utf-8", "/api/"},
      {"/style.css", "text/css; charset=utf-8", "#fffaf5"},
  };
  for (const auto& f : files) {
    auto req = request("GET", f.path);
    // The page itself needs no token.
    req.headers.erase("Authorization");
    auto res = call(std::move(req));
    EXPECT_EQ(res.result_int(), 200u) << f.path;
    EXPECT_EQ(header(res, "Content-Type"), f.type) << f.path;
    EXPECT_NE(res.body().find(f.contains), std::string::npos) << f.path;
    // Counts the bytes of the body actually returned, so a length taken from elsewhere would be
    // noticed.
    EXPECT_EQ(header(res, "Content-Length"), std::to_string(res.body().size())) << f.path;
    expectSecurityHeaders(res, f.path);
  }
}

// Accepted bodies at the edges of the parser. Each case overwrites the selection of the one
// before, so their order carries meaning: "null" follows a 4082-character selection and must clear
// it, and the misspelt key must clear the wlan0 one. The values need not name an existing network
// to be stored.
TEST_F(Api, ActionBodiesAtTheLimitNullAndRepeatedKeys) {
  struct Case {
    const char* name;
    std::string body;
    std::string network;
  };
  // 4096 - 14 = 4082 characters, which brings the body to exactly the limit; the refused case
  // above has one more.
  const std::string fill(4096 - std::string(R"({"network":""})").size(), 'n');
  const std::vector<Case> cases = {
      {"exactly 4096 bytes", R"({"network":")" + fill + R"("})", fill},
      {"null is an empty object", "null", ""},
      {"the last of a repeated key", R"({"network":"a|1","network":"eth0|10.0.0.0/8"})",
       "eth0|10.0.0.0/8"},
      {"other keys are ignored", R"({"other":"x","network":"wlan0|172.16.0.0/12"})",
       "wlan0|172.16.0.0/12"},
      {"a missing key is empty", R"({"Network":"eth1|10.0.0.0/8"})", ""},
      {"a null value is absent", R"({"network":"x","network":null})", ""},
  };
  for (const auto& c : cases) {
    auto res = call(request("POST", "/api/select-network", c.body));
    EXPECT_EQ(res.result_int(), 200u) << c.name << ": " << res.body();
    EXPECT_EQ(res.body(), "{\"ok\":true}\n") << c.name;
    EXPECT_EQ(header(res, "Content-Type"), "application/json") << c.name;
    // The answer is the same for each case, so the stored value has to be read back to tell them
    // apart. Keys are matched by exact case here: "Network" does not count as "network".
    EXPECT_EQ(member(state(), "network"), c.network) << c.name;
  }
}

TEST_F(Api, PairingStoresTheStatusAndTheActivationLink) {
  // The scripted answer has the code that the link is built from; the double then records what the
  // controller sent.
  management_.answer("/api/device/start",
                     Answer::json(R"({"state":"pending","code":")" + kCode + R"(","expires":99})"));
  auto res = call(request("POST", "/api/connect"));
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");

  auto sent = management_.requests();
  // ASSERT because the next line indexes the list; it also shows that one action makes one
  // request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("platform":"mac")"), std::string::npos) << sent[0].body;

  auto doc = state();
  EXPECT_EQ(member(doc, "state"), "pending");
  // The code goes into the fragment of the portal link, in the same manner as the token in the
  // launch URL.
  EXPECT_EQ(member(doc, "activation_url"),
            std::string("https://") + settings::kPortalHost + "/connect#code=" + kCode);
  // The pairing action leaves the message to the polling cycle.
  EXPECT_EQ(member(doc, "message"), kUnpairedText);
}

// Here the client gets 503 with the actual error text, unlike the uniform "Denied" of the
// refusals. One controller serves the whole table, so a code kept from a failed attempt would show
// in a later state as well.
TEST_F(Api, PairingFailuresChangeNothing) {
  struct Case {
    const char* name;
    Answer answer;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"management refuses", Answer::json("{}", 500), "Verwaltung verweigert Anfrage (500)"},
      {"code of 63 characters",
       Answer::json(R"({"state":"pending","code":")" + kCode.substr(1) + R"("})"),
       kBadActivationText},
      {"code of 65 characters", Answer::json(R"({"state":"pending","code":")" + kCode + R"(c"})"),
       kBadActivationText},
      {"no code", Answer::json(R"({"state":"pending"})"), kBadActivationText},
  };
  for (const auto& c : cases) {
    // Replaces the answer of the previous case before the next attempt.
    management_.answer("/api/device/start", c.answer);
    auto res = call(request("POST", "/api/connect"));
    EXPECT_EQ(res.result_int(), 503u) << c.name;
    EXPECT_EQ(res.body(), c.body + "\n") << c.name;
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.name;
    expectSecurityHeaders(res, c.name);
    auto doc = state();
    EXPECT_EQ(member(doc, "state"), "unpaired") << c.name;
    EXPECT_EQ(member(doc, "activation_url"), "") << c.name;
  }
}

// Actions hold `operations` for their whole handling: a network selection sent while a pairing
// request waits on the management server is handled only after it.
TEST_F(Api, ActionsDoNotInterleave) {
  // The start request below never gets an answer, so it is this bound that ends it with 503 after
  // about 600 ms.
  build(600ms);
  management_.answer("/api/device/start", Answer::hang());
  std::vector<std::string> order;
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    // Started beside the script instead of awaited, so that both actions are under way at once.
    // runLoop waits for it too, which keeps the captured order and app_ valid for as long as it
    // runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto res = co_await serve(*app_, request("POST", "/api/connect"));
          order.push_back("connect " + std::to_string(res.result_int()));
        },
        asio::detached);
    // Gives the pairing time to take its turn and block on the double. The selection then arrives
    // at about 100 ms, well before the 600 ms bound.
    co_await quorvia::testing::sleepFor(100ms);
    auto res = co_await serve(*app_, request("POST", "/api/select-network", R"({"network":"n"})"));
    order.push_back("select " + std::to_string(res.result_int()));
  });
  // Entries are added as answers come back. Without the ordering of actions the selection would
  // finish first, at about 100 ms.
  EXPECT_EQ(order, (std::vector<std::string>{"connect 503", "select 200"}));
}

// The state document's exact bytes for a known state; the site namespace makes the list of
// networks known.
class StateDocument : public Site {};

TEST_F(StateDocument, ExactBytes) {
  Binding binding;
  run(
      [&](Env& env) {
        // Polling fails with 503 on purpose: that gives the message a known text, while state and
        // profile come from the pairing answer alone.
        env.management->answer("/api/device/profile", Answer::json("{}", 503));
        env.management->answer(
            "/api/device/start",
            Answer::json(R"({"state":"pending","code":")" + kCode + R"(","expires":1700000000.5,)" +
                         R"("profile":)" + binding.json() + "}"));
      },
      [&](Env& env) -> asio::awaitable<void> {
        // A poll must have reached the double first, because the expected message stems from its
        // answer.
        CO_REQUIRE(co_await quorvia::testing::eventually([&] { return env.polls() >= 1; }, 5s));
        auto paired = co_await serve(*env.app, apiRequest(*env.app, "POST", "/api/connect"));
        EXPECT_EQ(paired.result_int(), 200u) << paired.body();
        auto chosen = co_await serve(*env.app, apiRequest(*env.app, "POST", "/api/select-network",
                                                          R"({"network":"<a>&|b"})"));
        EXPECT_EQ(chosen.result_int(), 200u) << chosen.body();
        auto res = co_await serve(*env.app, apiRequest(*env.app, "GET", "/api/state"));
        // The outer keys are in alphabetical order, while the profile keeps the order of its
        // record. The expiry of the pairing answer does not appear. The message line needs the raw
        // string delimiter x, because its text contains a closing parenthesis followed by a quote,
        // which would end a plain raw string.
        const std::string want =
            std::string(R"({"activation_url":"https://)") + settings::kPortalHost +
            "/connect#code=" + kCode +
            R"(","active":false,"lan_approved":false,)"
            R"x("message":"Verwaltung verweigert Anfrage (503)",)x"
            R"("network":"\u003ca\u003e\u0026|b",)"
            R"("networks":[{"interface":"eth0","cidr":"192.168.1.0/24","address":"192.168.1.23"}],)"
            R"("open_url":"","profile":{"pool_id":"pool01","endpoint":"https://)" +
            settings::kPool01Host + R"(:9441","instance_id":")" + kInstance + R"(","site_id":")" +
            kSite + R"(","connector_id":")" + kInstallation +
            R"(","config_version":3,"policy":{"lan_cidr":"192.168.1.0/24","targets":[],)"
            R"("services":["web"]},"valid_until":4102444800},"state":"pending"})"
            "\n";
        EXPECT_EQ(res.body(), want);
      });
}

}  // namespace
}  // namespace quorvia::poolapp::test
