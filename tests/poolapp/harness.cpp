/*
 * Builds the management documents and page requests for the controller tests, and runs the
 * controller inside a site network of its own. SetUp joins two network namespaces with a virtual
 * cable; run() then creates the doubles and the App in the site namespace, lets the test prepare
 * its answers, and puts App::Run and the script on one event loop. The script's end cancels the
 * run context, and the loop has to run dry after that. Helpers such as stateOf() go through the
 * App's request handler, so tests see what a page would.
 */
#include "tests/poolapp/harness.hpp"

#include <exception>

#include "quorvia/build_settings.hpp"
#include "tavrel/manager.hpp"
#include "tavrel/session.hpp"
#include "tests/support/event_loop.hpp"

namespace quorvia::poolapp::test {

std::string Binding::json() const {
  std::string policy =
      R"({"lan_cidr":)" + lan + R"(,"targets":)" + targets + R"(,"services":["web"])";
  if (ethernet) policy += R"(,"ethernet":{"mac":")" + tavrel::SiteMAC(kInstance, kSite) + R"("})";
  policy += "}";
  // The host and port here are never dialled as written: the route set in Site::run sends this
  // host to the relay double on loopback.
  return R"({"pool_id":"pool01","endpoint":"https://)" + std::string(settings::kPool01Host) +
         R"(:9441","instance_id":")" + kInstance + R"(","site_id":")" + kSite +
         R"(","connector_id":")" + kInstallation + R"(","config_version":)" +
         std::to_string(version) + R"(,"policy":)" + policy + R"(,"valid_until":)" +
         std::to_string(validUntil) + "}";
}

// Without a binding the "profile" key is left out altogether, not written as null.
std::string statusJSON(const std::string& state, const std::optional<Binding>& binding) {
  std::string out = R"({"state":")" + state + "\"";
  if (binding) out += R"(,"profile":)" + binding->json();
  return out + "}";
}

Request apiRequest(const App& app, const std::string& method, const std::string& path,
                   const std::string& body) {
  Request req;
  req.method = method;
  req.path = path;
  req.headers.set("Host", app.host());
  req.headers.set("Authorization", "Local " + app.token());
  // The headers a page served by the app would send with a POST; a GET gets neither these nor a
  // body.
  if (method == "POST") {
    req.headers.set("Origin", "http://" + app.host());
    req.headers.set("Content-Type", "application/json");
    req.body = bodyFrom(body);
  }
  return req;
}

void runLoop(std::function<asio::awaitable<void>(asio::io_context&)> make,
             std::chrono::seconds limit) {
  auto out = quorvia::testing::runTask(make, limit);
  EXPECT_TRUE(out.finished) << "the test body did not finish within " << limit.count() << " s";
  EXPECT_TRUE(out.drained) << "tasks still running after the test body ended";
  // Comes last, so the two expectations above are reported even when the body threw.
  if (out.failure) std::rethrow_exception(out.failure);
}

// The request gets a background context of its own, so cancelling env.run does not cancel it.
// `app` is held by reference and has to outlive the coroutine.
asio::awaitable<Response> serve(App& app, Request req) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await app.ServeHTTP(std::move(req), Context::background(ex));
}

asio::awaitable<json::Value> stateOf(App& app) {
  auto res = co_await serve(app, apiRequest(app, "GET", "/api/state"));
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  auto doc = json::parse(res.body());
  EXPECT_TRUE(doc.ok()) << res.body();
  co_return doc.ok() ? doc.value : json::Value();
}

// Turns whatever is found into text so that tests compare strings only: false gives "false", an
// empty array "[]", an absent key "missing". A JSON null and the string "null" look the same.
std::string member(const json::Value& doc, const std::string& key) {
  if (doc.kind() != json::Value::Kind::object) return "no document";
  for (const auto& [k, v] : doc.members()) {
    if (k != key) continue;
    switch (v.kind()) {
      case json::Value::Kind::string:
        return v.text();
      case json::Value::Kind::boolean:
        return v.asBool() ? "true" : "false";
      case json::Value::Kind::null:
        return "null";
      default: {
        auto text = json::write(v);
        return text.ok() ? text.value : "unwritable";
      }
    }
  }
  return "missing";
}

std::size_t Env::polls() const {
  std::size_t n = 0;
  for (const auto& r : management->requests())
    if (r.target == "/api/device/profile") ++n;
  return n;
}

void Site::SetUp() {
  QUORVIA_REQUIRE_NETNS();
  site_.emplace("site");
  device_.emplace("dev");
  ASSERT_TRUE(site_->ok() && device_->ok());
  // Creates both ends at once and puts p0 straight into the device's namespace. The results of
  // these three calls are not checked, but without eth0 the asserted address below would fail.
  site_->ip("link add eth0 type veth peer name p0 netns " + device_->name());
  site_->ip("link set eth0 up");
  device_->ip("link set p0 up");
  ASSERT_TRUE(site_->ip("addr add 192.168.1.23/24 dev eth0"));
  // The relay double's certificate comes from this authority, so it has to be in force before the
  // app connects.
  certFile_.emplace(ca_.certFile());
}

namespace {

// `script` is taken by value on purpose: a coroutine lambda reads its captures from the lambda
// object, and this frame keeps a copy alive until it ends. If the script throws, `finished` stays
// false and the run is not cancelled.
asio::awaitable<void> drive(Site::Script script, Env& env, bool& finished) {
  co_await script(env);
  finished = true;
  env.run.cancel();
}

}  // namespace

void Site::run(const Options& options, Prepare prepare, Script script, ProxyFactory proxies) {
  // Everything is created inside this call so that its sockets belong to the site's namespace.
  site_->run([&] {
    // Declared before `env`, so it is destroyed after the app and the doubles that use it.
    asio::io_context io;
    Env env(Context::background(io.get_executor()).withCancel());
    env.io = &io;
    env.management = std::make_unique<quorvia::testing::ManagementDouble>();
    env.relay = std::make_unique<quorvia::testing::RelayDouble>(
        ca_, std::vector<std::string>{settings::kPool01Host});
    // Copied because the route depends on this run's relay port. Other host names get no endpoint
    // from it.
    Options withRelay = options;
    withRelay.session.route =
        [port =
             env.relay->port()](const std::string& host) -> std::optional<asio::ip::tcp::endpoint> {
      if (host != settings::kPool01Host) return std::nullopt;
      return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    };
    auto manager =
        tavrel::NewManager(tavrel::Identity{kInstallation, kCredential}, env.management->origin());
    ASSERT_TRUE(manager.ok()) << manager.err.message();
    auto app =
        App::New(manager.value, kInstallation, kCredential, kHost, std::move(proxies), withRelay);
    ASSERT_TRUE(app.ok()) << app.err.message();
    env.app = std::move(app.value);
    // Neither coroutine has run yet, so the answers are in place before the first poll, which is
    // sent at once.
    prepare(env);

    bool ran = false;
    bool finished = false;
    asio::co_spawn(io, env.app->Run(env.run), [&](std::exception_ptr e) {
      ran = true;
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io, drive(script, env, finished), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns early once no work is left, and 60 s is the cap for a hang. Only running out of work
    // leaves the loop stopped, which is how the last check finds leftover tasks.
    io.run_for(60s);
    EXPECT_TRUE(finished) << "the test script did not finish";
    EXPECT_TRUE(ran) << "Run did not return after its context ended";
    EXPECT_TRUE(io.stopped()) << "tasks still running after the run context ended";
  });
}

}  // namespace quorvia::poolapp::test
