#include <gtest/gtest.h>

#include <chrono>

#include "net/http2_reset_limiter.hpp"

using namespace quiven;
using namespace std::chrono_literals;

namespace {

using Clock = ResetLimiter::Clock;

// Counts the resets allowed when `count` of them arrive `interval` apart.
int allowed(ResetLimiter& limiter, Clock::time_point& now, int count, Clock::duration interval) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        now += interval;
        if (limiter.allow(now)) ++ok;
    }
    return ok;
}

struct LimiterCase {
    const char* name;
    int count;
    Clock::duration interval;
    int expected_allowed;
};

class ResetLimiterRates : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(ResetLimiterRates, AllowsTheBurstThenTheRate) {
    auto now = Clock::time_point{} + 1h;
    ResetLimiter limiter(200, 33, now);
    EXPECT_EQ(allowed(limiter, now, GetParam().count, GetParam().interval), GetParam().expected_allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetLimiterRates,
                         ::testing::Values(LimiterCase{"burst_at_once", 200, 0ms, 200},
                                           LimiterCase{"past_the_burst_at_once", 250, 0ms, 200},
                                           // 33 per second refill: one every 30.3 ms keeps the bucket from emptying.
                                           LimiterCase{"steady_at_the_rate", 5000, 31ms, 5000},
                                           // 1/64 s apart each reset refills 33/64 of a token (exact in binary); the
                                           // first refill is lost to the full bucket, the other 999 add 515.1 tokens.
                                           LimiterCase{"above_the_rate", 1000, std::chrono::microseconds(15625), 715}),
                         [](const auto& info) { return info.param.name; });

TEST(ResetLimiter, RefillsNoMoreThanTheBurst) {
    auto now = Clock::time_point{} + 1h;
    ResetLimiter limiter(200, 33, now);
    EXPECT_EQ(allowed(limiter, now, 200, 0ms), 200);
    now += 1h;
    EXPECT_EQ(allowed(limiter, now, 300, 0ms), 200);
}

TEST(ResetLimiter, ClockGoingBackwardsRefillsNothing) {
    auto now = Clock::time_point{} + 1h;
    ResetLimiter limiter(2, 33, now);
    EXPECT_EQ(allowed(limiter, now, 2, 0ms), 2);
    now -= 10min;
    EXPECT_FALSE(limiter.allow(now));
    now += 10min;
    EXPECT_FALSE(limiter.allow(now));
}

}  // namespace
