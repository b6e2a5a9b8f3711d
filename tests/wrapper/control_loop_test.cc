// The throttling computations of guestkeeper's control loop.
#include "wrapper/control_loop.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(Throttles, CpuLimitBecomesAnExecutionCap) {
    struct Case {
        double limit;
        int expected;
    } cases[] = {{0, 100}, {0.5, 1}, {75.9, 75}, {100, 100}, {1, 1},
                 {NAN, 100}, {1e12, INT_MAX}};  // never an overflowing conversion
    for (const Case& c : cases) EXPECT_EQ(cpu_usage_percentage(c.limit), c.expected) << c.limit;
}

TEST(Throttles, NetworkRateIsTheSmallerLimitSet) {
    struct Case {
        double down, up;
        int expected;
    } cases[] = {
        {102400, 0, 100}, {0, 51200, 50}, {204800, 102400, 100},
        {102400, 204800, 100}, {0, 0, 0}, {1536, 0, 1},
        {3e12, 0, INT_MAX}, {0, 1e300, INT_MAX},  // held to int's range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(network_rate_kb(c.down, c.up), c.expected) << c.down << " " << c.up;
    }
}

}  // namespace
