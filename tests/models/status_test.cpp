/*
 * Tests how counts of files and errors are rated healthy, degraded or unhealthy, and how the two
 * thresholds come from environment variables. The thresholds stay fixed after their first use in a
 * process, so the defaults are tested in this process, while tests that set the real variables do
 * so in a child that reports by exit code. The parsing helpers keep no such state and are called
 * directly.
 */
#include "halvet_mordane/models/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace halvet_mordane::models {
namespace {

// The process reads its thresholds once; these tests run before any variable is set, so they see
// the defaults unless the environment of the test run sets them.
class HealthStatusDefaults : public testing::Test {
 protected:
  void SetUp() override {
    // A variable set to empty text also skips the test, since getenv returns null only for one
    // that is not set.
    if (std::getenv("HALVET_HEALTH_DEGRADED_THRESHOLD") || std::getenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD")) {
      GTEST_SKIP() << "threshold variables are set in the test environment";
    }
  }
};

TEST(HealthStatus, ValuesAreTheirTexts) {
  EXPECT_EQ(HealthStatus::HEALTHY, "healthy");
  EXPECT_EQ(HealthStatus::DEGRADED, "degraded");
  EXPECT_EQ(HealthStatus::UNHEALTHY, "unhealthy");
  EXPECT_EQ(HealthStatus::kValues.size(), 3u);
}

TEST_F(HealthStatusDefaults, RatesAgainstTheDefaultThresholds) {
  EXPECT_EQ(degraded_threshold(), 0.05);
  EXPECT_EQ(unhealthy_threshold(), 0.2);
  struct Case {
    std::int64_t files;
    std::int64_t errors;
    std::string_view expected;
  };
  // The results follow errors / files, and a threshold has to be exceeded: 5 / 100 = 0.05 is
  // healthy, 6 / 100 = 0.06 degraded and 21 / 100 = 0.21 unhealthy. Without files there is no rate
  // to form, and the status is healthy even with 5 errors.
  for (const auto& [files, errors, expected] : {
           Case{0, 0, HealthStatus::HEALTHY},
           Case{0, 5, HealthStatus::HEALTHY},
           Case{100, 5, HealthStatus::HEALTHY},  // exactly 0.05 takes the milder status
           Case{100, 6, HealthStatus::DEGRADED},
           Case{100, 20, HealthStatus::DEGRADED},  // exactly 0.2
           Case{100, 21, HealthStatus::UNHEALTHY},
           Case{10, 15, HealthStatus::UNHEALTHY},  // more errors than files
           Case{1, 0, HealthStatus::HEALTHY},
           Case{1, 1, HealthStatus::UNHEALTHY},
       }) {
    EXPECT_EQ(calculate_health_status(files, errors), expected) << files << " files, " << errors << " errors";
  }
}

// Blanks around the number are allowed and no range is enforced, so negative values, values above
// 1 and infinity are taken.
TEST(ParseThreshold, TakesAnyNumberAndFallsBackOtherwise) {
  EXPECT_EQ(detail::parse_threshold(std::nullopt, 0.05), 0.05);
  EXPECT_EQ(detail::parse_threshold("0.1", 0.05), 0.1);
  EXPECT_EQ(detail::parse_threshold("0", 0.05), 0.0);
  EXPECT_EQ(detail::parse_threshold("-0.5", 0.05), -0.5);
  EXPECT_EQ(detail::parse_threshold("3", 0.05), 3.0);
  EXPECT_EQ(detail::parse_threshold(" 0.25 ", 0.05), 0.25);
  EXPECT_EQ(detail::parse_threshold("1e-1", 0.05), 0.1);
  EXPECT_EQ(detail::parse_threshold("inf", 0.05), std::numeric_limits<double>::infinity());
  // The whole text has to be a number, so "0.1%" is not read as 0.1. NaN falls back too:
  // comparisons with it are false, so no rate could ever exceed such a threshold.
  for (const char* text : {"", "  ", "five", "0.1%", "0,1", "nan", "NaN"}) {
    EXPECT_EQ(detail::parse_threshold(text, 0.05), 0.05) << '"' << text << '"';
  }
}

TEST(GetThreshold, ReadsTheNamedVariable) {
  // A name of its own keeps this test away from the variables whose values are fixed on first use.
  const char* name = "HALVET_TEST_THRESHOLD_SCRATCH";
  ::unsetenv(name);
  EXPECT_EQ(detail::get_threshold(name, 0.2), 0.2);
  ::setenv(name, "0.3", 1);
  // The new value is seen at once, so this function reads the environment on each call.
  EXPECT_EQ(detail::get_threshold(name, 0.2), 0.3);
  ::setenv(name, "", 1);
  // Empty text gives the fallback just as an unset variable does.
  EXPECT_EQ(detail::get_threshold(name, 0.2), 0.2);
  ::unsetenv(name);
}

// Each case runs in a fresh child process (the death-test machinery re-executes this program), so
// the thresholds are read from the environment the child sets up before its first status call.
class HealthStatusFromEnvironment : public testing::Test {
 protected:
  // The fast style only forks, so the child would inherit thresholds that earlier tests had
  // already read.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child can hand back just an exit code, so each test folds its checks into one bool. _Exit
// skips static destructors and exit handlers.
[[noreturn]] void exit_with(bool ok) {
  std::_Exit(ok ? 0 : 1);
}

TEST_F(HealthStatusFromEnvironment, DegradedThresholdFromTheEnvironment) {
  // 10 of 100 is exactly the new threshold and stays healthy, though the default of 0.05 would
  // make it degraded. The other variable is cleared because the child inherits the environment of
  // the test run.
  EXPECT_EXIT(
      {
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "0.1", 1);
        ::unsetenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD");
        exit_with(calculate_health_status(100, 10) == HealthStatus::HEALTHY &&
                  calculate_health_status(100, 11) == HealthStatus::DEGRADED);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HealthStatusFromEnvironment, TextThatIsNoNumberKeepsTheDefault) {
  EXPECT_EXIT(
      {
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "", 1);
        ::setenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD", "lots", 1);
        exit_with(degraded_threshold() == 0.05 && unhealthy_threshold() == 0.2);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HealthStatusFromEnvironment, NegativeDegradedThresholdDegradesEveryIndexWithFiles) {
  // The rate 0 / 10 = 0 is above -0.01, so even an index without errors is degraded. With no files
  // the thresholds play no part.
  EXPECT_EXIT(
      {
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "-0.01", 1);
        ::unsetenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD");
        exit_with(calculate_health_status(10, 0) == HealthStatus::DEGRADED &&
                  calculate_health_status(0, 0) == HealthStatus::HEALTHY);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HealthStatusFromEnvironment, DegradedAboveUnhealthyNeverGivesDegraded) {
  EXPECT_EXIT(
      {
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "0.5", 1);
        ::setenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD", "0.3", 1);
        bool ok = true;
        for (int errors = 0; errors <= 100; ++errors) {
          const std::string_view status = calculate_health_status(100, errors);
          // A rate above 0.5 is also above 0.3, and unhealthy wins, so degraded cannot occur: 30
          // errors are healthy and 31 already unhealthy.
          ok = ok && status == (errors > 30 ? HealthStatus::UNHEALTHY : HealthStatus::HEALTHY);
        }
        exit_with(ok);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HealthStatusFromEnvironment, ThresholdsAreReadOnlyOnce) {
  // The first call fixes both thresholds. If the later values 0.01 and 0.02 were read, 10 errors
  // in 100 files would be unhealthy instead of healthy.
  EXPECT_EXIT(
      {
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "0.1", 1);
        ::unsetenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD");
        const bool first = calculate_health_status(100, 10) == HealthStatus::HEALTHY;
        ::setenv("HALVET_HEALTH_DEGRADED_THRESHOLD", "0.01", 1);
        ::setenv("HALVET_HEALTH_UNHEALTHY_THRESHOLD", "0.02", 1);
        exit_with(first && calculate_health_status(100, 10) == HealthStatus::HEALTHY &&
                  degraded_threshold() == 0.1 && unhealthy_threshold() == 0.2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvet_mordane::models
