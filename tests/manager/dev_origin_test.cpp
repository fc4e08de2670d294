#include <gtest/gtest.h>

#include "quorvia/build_settings.hpp"
#include "tavrel/manager.hpp"
#include "tests/manager/harness.hpp"

namespace quorvia::tavrel {
namespace {

const Identity& kIdentity = quorvia::testing::kTestIdentity;

TEST(NewManager, EmptyOriginSelectsConfiguredManagementOrigin) {
  auto made = NewManager(kIdentity, "");
  ASSERT_TRUE(made.ok()) << made.err.message();
  EXPECT_EQ(made.value->base(), settings::kManagementOrigin);
  EXPECT_EQ(made.value->identity().Installation, kIdentity.Installation);
  EXPECT_EQ(made.value->identity().Credential, kIdentity.Credential);
}

TEST(NewManager, AcceptsExplicitLoopbackHttpOriginsUnchanged) {
  for (const char* origin : {"http://127.0.0.1:8080", "http://127.0.0.1:1",
                             "HTTP://127.0.0.1:65535", "Http://127.0.0.1:0080"}) {
    SCOPED_TRACE(origin);
    auto made = NewManager(kIdentity, origin);
    ASSERT_TRUE(made.ok()) << made.err.message();
    EXPECT_EQ(made.value->base(), origin);
  }
}

TEST(NewManager, RefusesEveryOtherDevelopmentOrigin) {
  const char* refused[] = {
      "http://127.0.0.1:8080/",         // a path, even "/"
      "http://127.0.0.1:8080/api",      //
      "http://127.0.0.1",               // no port
      "http://127.0.0.1:",              // empty port
      "http://localhost:8080",          // a name, not the address
      "https://127.0.0.1:8080",         // another scheme
      "ftp://127.0.0.1:8080",           //
      "http://127.0.0.1:8080?debug=1",  // a query
      "http://127.0.0.1:8080?",         // an empty query
      "http://127.0.0.1:8080#top",      // a fragment
      "http://127.0.0.1:8080#",         // an empty fragment
      "http://user@127.0.0.1:8080",     // user information
      "http://user:pw@127.0.0.1:8080",  //
      "http://@127.0.0.1:8080",         // empty user information
      "http://127.0.0.2:8080",          // another loopback address
      "http://[::1]:8080",              // IPv6 loopback
      "http://127.0.0.%31:8080",        // the address percent-encoded
      "http://127.0.0.1:80a",           // not a URL
      "http://127.0.0.1:8080 ",         //
      "127.0.0.1:8080",                 // no scheme
      "//127.0.0.1:8080",               //
  };
  for (const char* origin : refused) {
    SCOPED_TRACE(origin);
    auto made = NewManager(kIdentity, origin);
    EXPECT_FALSE(made.ok());
    EXPECT_EQ(made.err.message(), kDevOriginText);
    EXPECT_EQ(made.value, nullptr);
  }
}

}  // namespace
}  // namespace quorvia::tavrel
