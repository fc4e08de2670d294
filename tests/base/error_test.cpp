#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvia {
namespace {

// Callers decide by an error's kind. A plain error whose text reads like a kind, as a peer's
// or the system's message may, must never pass for that kind.
TEST(ErrorKinds, AreRecognisedByKindNeverByText) {
  struct Case {
    const char* name;
    Error kind;
    std::function<bool(const Error&)> is;
  };
  const std::vector<Case> cases = {
      {"timeout", errTimeout, [](const Error& e) { return e.timedOut(); }},
      {"server closed", Error(ServerClosed{}), [](const Error& e) { return e.serverClosed(); }},
      {"closed", errClosed, [](const Error& e) { return e.closed(); }},
      {"eof", errEOF, [](const Error& e) { return e.eof(); }},
      {"canceled", Error(ContextEnded{}),
       [](const Error& e) { return e.contextEnded() != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error lookalike(c.kind.message());
    EXPECT_TRUE(c.is(c.kind));
    EXPECT_FALSE(c.is(lookalike));
    EXPECT_FALSE(c.kind == lookalike);
    for (const auto& other : cases) {
      if (&other != &c) {
        EXPECT_FALSE(other.is(c.kind)) << other.name;
      }
    }
  }
  // What the user reads stays the same text.
  EXPECT_EQ(errTimeout.message(), "i/o timeout");
  EXPECT_EQ(Error(ServerClosed{}).message(), "http: Server closed");
}

}  // namespace
}  // namespace quorvia
