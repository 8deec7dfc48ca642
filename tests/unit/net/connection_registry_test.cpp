#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "h2_test_peer.hpp"
#include "http2_frames.hpp"
#include "net/connection_registry.hpp"
#include "net/http2_codec.hpp"
#include "net/limits.hpp"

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

// Connections that record when they are told to close, on one executor as in a worker;
// each holds its slot and a lease on it, as a session does.
struct Connections {
    using Clock = std::chrono::steady_clock;

    explicit Connections(std::size_t cap) : registry(ConnectionRegistry::create(cap)) {}

    // Admits one more, accepted at `now`; false when refused.
    bool open(Clock::time_point now = Clock::now()) {
        ConnectionSlot slot = registry->admit(now);
        if (!slot) return false;
        const std::size_t id = held.size();
        closed.push_back(false);
        auto c = std::make_unique<Held>();
        c->slot = std::move(slot);
        c->lease.emplace(&c->slot, io.get_executor(), [this, id] { closed[id] = true; });
        held.push_back(std::move(c));
        return true;
    }
    ConnectionLease& lease(std::size_t id) { return *held[id]->lease; }
    ConnectionSlot& slot(std::size_t id) { return held[id]->slot; }
    void run() {
        io.restart();
        io.run();
    }

    struct Held {
        ConnectionSlot slot;
        std::optional<ConnectionLease> lease;
    };
    boost::asio::io_context io;
    std::shared_ptr<ConnectionRegistry> registry;
    std::vector<std::unique_ptr<Held>> held;
    std::vector<bool> closed;
};

TEST(ConnectionRegistry, RefusesAtTheCapWhenNothingIsIdleOrStalled) {
    Connections c(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.open());
    EXPECT_EQ(c.registry->open(), 3u);
    c.held[1].reset();
    EXPECT_EQ(c.registry->open(), 2u);
    EXPECT_TRUE(c.open());
}

TEST(ConnectionRegistry, ClosesTheLongestIdleFirstToMakeRoom) {
    Connections c(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.open());
    // Idle in the order 2, 0, 1; 0 wakes up and goes idle again, behind 1.
    EXPECT_TRUE(c.lease(2).enter_idle());
    EXPECT_TRUE(c.lease(0).enter_idle());
    EXPECT_TRUE(c.lease(1).enter_idle());
    EXPECT_TRUE(c.lease(0).leave_idle());
    EXPECT_TRUE(c.lease(0).enter_idle());
    EXPECT_EQ(c.registry->idle(), 3u);

    ASSERT_TRUE(c.open());
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(c.lease(2).leave_idle());

    c.held[2].reset();
    ASSERT_TRUE(c.open());
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(c.registry->open(), 4u);
}

TEST(ConnectionRegistry, AConnectionThatWokeFirstIsNotClosedUnderItsRequest) {
    Connections c(1);
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(c.lease(0).enter_idle());
    ASSERT_TRUE(c.open());
    // The request arrives before the closer runs: the session learns it was chosen and ends
    // the connection itself once it has answered.
    EXPECT_FALSE(c.lease(0).leave_idle());
    EXPECT_TRUE(c.slot(0).chosen());
    EXPECT_TRUE(c.lease(0).chosen());
    c.run();
    EXPECT_FALSE(c.closed[0]);
    // Chosen, it is never offered again, and is told to end instead of waiting.
    EXPECT_FALSE(c.lease(0).enter_idle());
    EXPECT_EQ(c.registry->idle(), 0u);
}

TEST(ConnectionRegistry, AConnectionGoneBeforeItsCloserRunsIsLeftAlone) {
    Connections c(1);
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(c.lease(0).enter_idle());
    ASSERT_TRUE(c.open());
    c.held[0].reset();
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
    for (std::size_t i = 0; i < cap; ++i) EXPECT_TRUE(c.lease(i).enter_idle());
    // Each newcomer chooses one idle connection, until the chosen ones still open reach the
    // allowance: those descriptors are not free yet.
    for (std::size_t i = 0; i < allowance; ++i) ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.open());
    EXPECT_EQ(c.registry->open(), cap + allowance);
    c.run();
    EXPECT_TRUE(c.closed[0]);
    EXPECT_TRUE(c.closed[1]);
    c.held[0].reset();
    EXPECT_TRUE(c.open());
}

TEST(ConnectionRegistry, CloseOneReportsWhetherAnyWasIdleOrStalled) {
    Connections c(4);
    ASSERT_TRUE(c.open());
    EXPECT_FALSE(c.registry->close_one());
    EXPECT_TRUE(c.lease(0).enter_idle());
    EXPECT_TRUE(c.registry->close_one());
    c.run();
    EXPECT_TRUE(c.closed[0]);

    const auto now = Connections::Clock::now();
    ASSERT_TRUE(c.open(now - std::chrono::minutes(1)));
    EXPECT_TRUE(c.registry->close_one(now));
    c.run();
    EXPECT_TRUE(c.closed[1]);
}

// What the one connection holding the only slot did, and how long ago.
enum class Doing { silent, waiting_on_request, working, idle, busy_after_idle, lease_ended };

struct StallCase {
    const char* name;
    Doing doing;
    std::chrono::milliseconds ago;
    bool makes_room;
};

class Stall : public ::testing::TestWithParam<StallCase> {};

// At the cap, a connection that holds its slot without progress gives it to a newcomer: no
// byte within the first-byte time of its accept, or none of its request for the stall time.
// One that works, waits idle (always), moves, or is no longer leased (a WebSocket) does not.
TEST_P(Stall, DecidesWhetherANewcomerGetsTheSlot) {
    using namespace std::chrono_literals;
    const auto& p = GetParam();
    const auto now = Connections::Clock::now();
    const auto then = now - p.ago;
    Connections c(1);
    ASSERT_TRUE(c.open(then));
    switch (p.doing) {
        case Doing::silent: break;
        case Doing::waiting_on_request: c.lease(0).progress(then); break;
        case Doing::working:
            c.lease(0).progress(then - 1h);
            c.lease(0).working();
            break;
        case Doing::idle: EXPECT_TRUE(c.lease(0).enter_idle()); break;
        case Doing::busy_after_idle:
            c.lease(0).progress(then - 1h);
            EXPECT_TRUE(c.lease(0).enter_idle());
            EXPECT_TRUE(c.lease(0).leave_idle());
            break;
        case Doing::lease_ended: c.held[0]->lease.reset(); break;
    }
    EXPECT_EQ(c.open(now), p.makes_room);
    c.run();
    EXPECT_EQ(c.closed[0], p.makes_room);
    EXPECT_EQ(c.slot(0).chosen(), p.makes_room);
}

using namespace std::chrono_literals;
INSTANTIATE_TEST_SUITE_P(
    AtTheCap, Stall,
    ::testing::Values(StallCase{"silent_within_the_first_byte_time", Doing::silent,
                                limits::first_byte_time_at_cap - 100ms, false},
                      StallCase{"silent_past_the_first_byte_time", Doing::silent, limits::first_byte_time_at_cap, true},
                      StallCase{"request_moved_within_the_stall_time", Doing::waiting_on_request,
                                limits::stalled_time_at_cap - 100ms, false},
                      StallCase{"request_stalled", Doing::waiting_on_request, limits::stalled_time_at_cap, true},
                      StallCase{"working_for_long", Doing::working, 10min, false},
                      StallCase{"idle_just_now", Doing::idle, 0ms, true},
                      StallCase{"busy_again_after_an_old_stall", Doing::busy_after_idle, 10min, false},
                      StallCase{"no_longer_leased", Doing::lease_ended, 10min, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionRegistry, AnIdleConnectionGoesBeforeAStalledOne) {
    const auto now = Connections::Clock::now();
    Connections c(2);
    ASSERT_TRUE(c.open(now - 1h));
    ASSERT_TRUE(c.open(now));
    EXPECT_TRUE(c.lease(1).enter_idle());
    ASSERT_TRUE(c.open(now));
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{false, true, false}));
    c.held[1].reset();
    ASSERT_TRUE(c.open(now));
    c.run();
    EXPECT_EQ(c.closed, (std::vector<bool>{true, true, false, false}));
}

// Chosen as stalled, but bytes came before the closer ran: the request goes on, and the
// session ends the connection when it would next wait idle.
TEST(ConnectionRegistry, AStalledConnectionThatMovesBeforeItsCloserRunsFinishesItsRequest) {
    const auto now = Connections::Clock::now();
    Connections c(1);
    ASSERT_TRUE(c.open(now - 1h));
    c.lease(0).progress(now - 1h);
    ASSERT_TRUE(c.open(now));
    c.lease(0).progress(Connections::Clock::now());
    c.run();
    EXPECT_FALSE(c.closed[0]);
    EXPECT_TRUE(c.lease(0).chosen());
    EXPECT_FALSE(c.lease(0).enter_idle());
    EXPECT_EQ(c.registry->idle(), 0u);
}

// The search for a stall looks at a bounded number of connections per newcomer, and moves
// those it finds moving behind the rest: a stalled one behind many moving ones is found by
// the next few newcomers.
TEST(ConnectionRegistry, AStalledConnectionBehindManyMovingOnesIsFound) {
    const auto now = Connections::Clock::now();
    const std::size_t cap = 500;
    Connections c(cap);
    for (std::size_t i = 0; i + 1 < cap; ++i) {
        ASSERT_TRUE(c.open(now));
        c.lease(i).progress(now);
    }
    ASSERT_TRUE(c.open(now - 1h));
    bool admitted = false;
    for (int attempt = 0; attempt < 10 && !admitted; ++attempt) admitted = c.open(now);
    ASSERT_TRUE(admitted);
    c.run();
    EXPECT_TRUE(c.closed[cap - 1]);
    EXPECT_EQ(std::count(c.closed.begin(), c.closed.end(), true), 1);
}

// An HTTP/2 peer that opens a stream every 20 s and finishes none. Opening a stream is
// progress and nothing the server sends back is (the request timeout's resets included), so
// once the stall time has passed since its latest stream, the connection's slot goes to a
// newcomer, however many streams came before.
struct StreamEveryCase {
    const char* name;
    int streams;                           // opened at 0 s, 20 s, 40 s, ...
    std::chrono::milliseconds after_last;  // when the newcomer comes, after the latest stream
    bool makes_room;
};

class StreamEvery20s : public ::testing::TestWithParam<StreamEveryCase> {};

TEST_P(StreamEvery20s, IsReclaimableOnceItsLatestStreamHasStalled) {
    using namespace std::chrono_literals;
    constexpr auto every = 20s;
    const auto& p = GetParam();
    // The timeline ends now: the closer looks at the stall again on the real clock.
    const auto newcomer = Connections::Clock::now();
    const auto start = newcomer - every * (p.streams - 1) - p.after_last;
    auto now = start;
    Http2Codec codec([&now] { return now; });
    Connections c(1);
    ASSERT_TRUE(c.open(start));
    // What the HTTP/2 session does after each read and write, and when its watchdog fires.
    std::string out;
    const auto serve = [&] {
        codec.expire();
        out.clear();
        ASSERT_TRUE(codec.drain(out, test::unlimited));
        ASSERT_GT(codec.open_streams(), 0u);
        c.lease(0).progress(codec.last_progress());
    };
    ASSERT_TRUE(codec.feed(test::client_start() + test::request_headers(1, "POST", false)));
    serve();
    for (auto t = start + 1s; t < newcomer; t += 1s) {
        now = t;
        const auto since = t - start;
        if (since % every == 0s && since / every < p.streams) {
            const auto id = static_cast<std::uint32_t>(1 + 2 * (since / every));
            ASSERT_TRUE(codec.feed(test::request_headers(id, "POST", false)));
        }
        serve();
    }
    now = newcomer;
    serve();
    EXPECT_EQ(c.open(newcomer), p.makes_room);
    c.run();
    EXPECT_EQ(c.closed[0], p.makes_room);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheCap, StreamEvery20s,
    ::testing::Values(
        StreamEveryCase{"first_stream_within_the_stall_time", 1, limits::stalled_time_at_cap - 1ms, false},
        StreamEveryCase{"first_stream_stalled", 1, limits::stalled_time_at_cap, true},
        StreamEveryCase{"third_stream_within_the_stall_time", 3, limits::stalled_time_at_cap - 1ms, false},
        StreamEveryCase{"third_stream_stalled", 3, limits::stalled_time_at_cap, true},
        StreamEveryCase{"just_before_the_fourth_stream", 3, 20s - 1ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
