#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/connection_registry.hpp"

using namespace quiven;

namespace {

struct CapCase {
    std::size_t file_limit;
    std::size_t threads;
    std::size_t cap;
};

class Cap : public ::testing::TestWithParam<CapCase> {};

// 64 kept for the process, 3 per io_context (the workers and the acceptor), 32 for
// connections on their way out; with few descriptors, half of them.
TEST_P(Cap, KeepsTheReserveBelowTheLimit) {
    const auto& c = GetParam();
    const std::size_t cap = connection_cap(c.file_limit, c.threads);
    EXPECT_EQ(cap, c.cap);
    EXPECT_LE(cap + closing_allowance(cap), c.file_limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, Cap,
                         ::testing::Values(CapCase{1024, 2, 1024 - 64 - 9 - 32}, CapCase{256, 2, 256 - 64 - 9 - 32},
                                           CapCase{65536, 16, 65536 - 64 - 51 - 32}, CapCase{200, 2, 100},
                                           CapCase{256, 64, 128}, CapCase{64, 1, 32}));

TEST(Cap, UnlimitedDescriptorsGiveAnUnreachableCap) {
    EXPECT_GT(connection_cap(std::numeric_limits<std::size_t>::max(), 4), std::size_t{1} << 40);
}

TEST(OpenFileLimit, RaisingLeavesTheSoftLimitAtLeastWhereItWas) {
    const std::size_t before = open_file_limit();
    EXPECT_EQ(raise_open_file_limit(), std::nullopt);
    EXPECT_GE(open_file_limit(), before);
}

// Connections that record when they are told to close, on one executor as in a worker.
struct Connections {
    explicit Connections(std::size_t cap) : registry(ConnectionRegistry::create(cap)) {}

    // Admits one more; false when refused.
    bool open() {
        ConnectionSlot slot = registry->admit();
        if (!slot) return false;
        const std::size_t id = slots.size();
        closed.push_back(false);
        slot.set_closer(io.get_executor(), [this, id] { closed[id] = true; });
        slots.push_back(std::make_unique<ConnectionSlot>(std::move(slot)));
        return true;
    }
    void run() {
        io.restart();
        io.run();
    }

    boost::asio::io_context io;
    std::shared_ptr<ConnectionRegistry> registry;
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    std::vector<bool> closed;
};

TEST(ConnectionRegistry, RefusesAtTheCapWhenNothingIsIdle) {
    Connections c(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.open());
    EXPECT_EQ(c.registry->open(), 3u);
    c.slots[1].reset();
    EXPECT_EQ(c.registry->open(), 2u);
    EXPECT_TRUE(c.open());
}

TEST(ConnectionRegistry, ClosesTheLongestIdleFirstToMakeRoom) {
    Connections c(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.open());
    // Idle in the order 2, 0, 1; 0 wakes up and goes idle again, behind 1.
    c.slots[2]->enter_idle();
    c.slots[0]->enter_idle();
    c.slots[1]->enter_idle();
    EXPECT_TRUE(c.slots[0]->leave_idle());
    c.slots[0]->enter_idle();
    EXPECT_EQ(c.registry->idle(), 3u);

    ASSERT_TRUE(c.open());
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(c.slots[2]->leave_idle());

    c.slots[2].reset();
    ASSERT_TRUE(c.open());
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(c.registry->open(), 4u);
}

TEST(ConnectionRegistry, AConnectionThatWokeFirstIsNotClosedUnderItsRequest) {
    Connections c(1);
    ASSERT_TRUE(c.open());
    c.slots[0]->enter_idle();
    ASSERT_TRUE(c.open());
    // The request arrives before the closer runs: the session learns it was chosen and ends
    // the connection itself once it has answered.
    EXPECT_FALSE(c.slots[0]->leave_idle());
    EXPECT_TRUE(c.slots[0]->chosen());
    c.run();
    EXPECT_FALSE(c.closed[0]);
    // Chosen, it is never offered again.
    c.slots[0]->enter_idle();
    EXPECT_EQ(c.registry->idle(), 0u);
}

TEST(ConnectionRegistry, AConnectionGoneBeforeItsCloserRunsIsLeftAlone) {
    Connections c(1);
    ASSERT_TRUE(c.open());
    c.slots[0]->enter_idle();
    ASSERT_TRUE(c.open());
    c.slots[0].reset();
    c.run();
    EXPECT_FALSE(c.closed[0]);
    EXPECT_EQ(c.registry->open(), 1u);
}

TEST(ConnectionRegistry, ConnectionsOnTheirWayOutStillCountUpToTheAllowance) {
    const std::size_t cap = 8;
    const std::size_t allowance = closing_allowance(cap);
    ASSERT_EQ(allowance, 2u);
    Connections c(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(c.open());
    for (auto& slot : c.slots) slot->enter_idle();
    // Each newcomer chooses one idle connection, until the chosen ones still open reach the
    // allowance: those descriptors are not free yet.
    for (std::size_t i = 0; i < allowance; ++i) ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.open());
    EXPECT_EQ(c.registry->open(), cap + allowance);
    c.run();
    EXPECT_TRUE(c.closed[0]);
    EXPECT_TRUE(c.closed[1]);
    c.slots[0].reset();
    EXPECT_TRUE(c.open());
}

TEST(ConnectionRegistry, CloseOldestIdleReportsWhetherAnyWasIdle) {
    Connections c(4);
    ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.registry->close_oldest_idle());
    c.slots[0]->enter_idle();
    EXPECT_TRUE(c.registry->close_oldest_idle());
    c.run();
    EXPECT_TRUE(c.closed[0]);
}

}  // namespace
