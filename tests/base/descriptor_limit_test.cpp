/*
 * Checks raising the process's soft descriptor limit to the hard one, and the share of that budget
 * a server may use for connections. The first test changes the real limit of the test process; the
 * second is arithmetic over a table.
 */
#include "internal/base/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, 256u) << "this test needs a hard limit of at least 256";
  rlimit low = before;
  // Lowered first so that the raise has a visible effect; the hard limit stays untouched because
  // an unprivileged process could not raise it again.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(descriptorLimit(), 128u);

  const std::size_t raised = raiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
  EXPECT_EQ(raised, after.rlim_cur);
  EXPECT_EQ(descriptorLimit(), raised);
  // Already at the hard limit: nothing to do, the same answer.
  EXPECT_EQ(raiseDescriptorLimit(), raised);
}

TEST(DescriptorLimitTest, AServerTakesAtMostAnEighthOfTheBudget) {
  struct Case {
    std::size_t wanted, descriptors, limit;
  };
  // With 256 descriptors the cap is 256 / 8 = 32, below the 64 or 128 wanted.
  const Case cases[] = {
      {64, 1024, 64},       {128, 1024, 128}, {128, 256, 32}, {64, 256, 32},
      {128, 1u << 20, 128}, {64, 8, 1},       {64, 0, 1},  // even a broken budget leaves the server
                                                           // one connection
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionLimit(c.wanted, c.descriptors), c.limit)
        << c.wanted << " wanted of " << c.descriptors;
  }
}

}  // namespace
}  // namespace quorvia
