#include "app/process_resources.h"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

// Verifies that a soft descriptor limit below the hard one is raised to it.
TEST(ProcessResources, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room below it";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace cv::app
