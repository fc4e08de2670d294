#pragma once

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace quorvia::testing {

// For tests that run a built program: a temporary folder and an environment for the program
// whose HOME lies inside that folder and that has no XDG_CONFIG_HOME, so that nothing the
// program does reaches the real home folder.
class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture() {
    env_.set("HOME", tmp_ / "home");
    env_.unset("XDG_CONFIG_HOME");
  }

  TempDir tmp_;
  Environment env_;
};

}  // namespace quorvia::testing
