/*
 * Checks a clock that follows system time until it is set, then moves only by explicit increases.
 * Tests of the running clock compare it with wall-clock readings taken around the call, since its
 * exact value cannot be known.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "state/ledger_clock.hpp"

using namespace quiven;

namespace {

std::int64_t wall() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(LedgerClock, FollowsTheWallClockUntilSetThenStandsStill) {
    LedgerClock clock;
    const std::int64_t before = wall();
    const std::int64_t now = clock.now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, wall());

    clock.set(1000);
    EXPECT_EQ(clock.now(), 1000);
    EXPECT_EQ(clock.increase(25), 1025);
    EXPECT_EQ(clock.now(), 1025);
}

TEST(LedgerClock, IncreasingARunningClockShiftsIt) {
    LedgerClock clock;
    const std::int64_t before = wall();
    const std::int64_t moved = clock.increase(3600);
    EXPECT_GE(moved, before + 3600);
    EXPECT_LE(clock.now(), wall() + 3600);
    EXPECT_GE(clock.now(), before + 3600);
}

TEST(LedgerClock, IncreasesAreHeldAtTheLargestTime) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    LedgerClock frozen;
    frozen.set(top - 1);
    // Adding 5 to one below the maximum would overflow a signed 64-bit time, so the result stops
    // at the maximum.
    EXPECT_EQ(frozen.increase(5), top);
    LedgerClock running;
    EXPECT_EQ(running.increase(std::numeric_limits<std::uint64_t>::max()), top);
    EXPECT_EQ(running.now(), top);
}

TEST(LedgerClock, ASettingRestoresTheClock) {
    LedgerClock clock;
    const auto running = clock.setting();
    clock.set(42);
    // The second setting holds 42, so the increase to 50 must vanish on restore.
    const auto frozen = clock.setting();
    clock.increase(8);
    clock.restore(frozen);
    EXPECT_EQ(clock.now(), 42);
    clock.restore(running);
    // The one-second allowance covers a tick between the two readings.
    EXPECT_GE(clock.now(), wall() - 1);
}
