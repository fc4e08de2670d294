/*
 * Scripts a ManagementDouble and queries it through the real tavrel::Manager, checking both the
 * order of its answers and its record of requests. Each call goes through runClient and finishes
 * before the next begins, so the answers and the log have a fixed order.
 */
#include <gtest/gtest.h>

#include "tavrel/manager.hpp"
#include "tests/manager/harness.hpp"
#include "tests/support/management_double.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

// The double is shared with the controller and command-line tests, so its scripting rules are
// pinned here through the real client.
TEST(ManagementDouble, OneTimeAnswersComeFirstInOrderThenTheStandingOneAndOtherPathsGet404) {
  ManagementDouble server;
  // The standing answer is registered first yet served last: the calls below get 403, then
  // pending, then ready for as long as they continue.
  server.answer("/api/device/profile", Answer::json(R"({"state":"ready"})"));
  server.answerOnce("/api/device/profile", Answer::empty(403));
  server.answerOnce("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  tavrel::Manager manager(server.origin(), kTestIdentity);

  auto status = [&] { return runClient([&](const Context& ctx) { return manager.Status(ctx); }); };
  auto first = status();
  ASSERT_NE(first.err.denied(), nullptr);
  EXPECT_EQ(first.err.denied()->Status, 403);
  EXPECT_EQ(status().value.State, "pending");
  EXPECT_EQ(status().value.State, "ready");
  EXPECT_EQ(status().value.State, "ready");

  // Start posts to a path that has no script here.
  auto unscripted = runClient([&](const Context& ctx) { return manager.Start(ctx); });
  ASSERT_NE(unscripted.err.denied(), nullptr);
  EXPECT_EQ(unscripted.err.denied()->Status, 404);

  // Four Status calls and one Start make five, so index 4 is the Start request.
  ASSERT_TRUE(server.waitForRequests(5, 1s));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].target, "/api/device/start");
  ASSERT_EQ(seen[4].headers.size(), 3u);
  EXPECT_EQ(seen[4].headers[0], (std::pair<std::string, std::string>{
                                    "Host", "127.0.0.1:" + std::to_string(server.port())}));
  EXPECT_EQ(seen[4].headers[1],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(seen[4].raw.substr(seen[4].raw.size() - seen[4].body.size()), seen[4].body);
  // Waiting in vain for a sixth request shows that the client did not retry after the 403 or the
  // 404.
  EXPECT_FALSE(server.waitForRequests(6, 50ms));
}

}  // namespace
}  // namespace quorvia::testing
