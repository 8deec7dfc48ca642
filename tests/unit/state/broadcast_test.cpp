/*
 * Checks a channel that hands every message to all its receivers while holding only a fixed number
 * of them. Each receiver reads at its own pace; one that falls too far behind gets a Lagged result
 * and then goes on with the oldest message held. Finding the channel empty arms a receiver's
 * waker, and the next send fires it, so many tests read to Empty before they send. The later tests
 * cover threads, wakers that block or throw, and reading in batches with recv_many.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "state/broadcast.hpp"

using namespace quiven;

namespace {

using Channel = BroadcastChannel<int>;

// Takes one message and copies its value out. Empty and Lagged both give nullopt, so a lag report
// read through here is used up unseen; tests that care about lag call try_recv themselves.
std::optional<int> next_message(Channel::Receiver& r) {
    auto got = r.try_recv();
    if (auto* m = std::get_if<std::shared_ptr<const int>>(&got)) return **m;
    return std::nullopt;
}

// This is a real read: a waiting message would be consumed, and an Empty result arms the waker.
// The waker tests rely on that second effect.
bool is_empty(Channel::Receiver& r) { return std::holds_alternative<Channel::Empty>(r.try_recv()); }

}  // namespace

TEST(BroadcastChannel, SendWithoutReceiversReportsNobody) {
    Channel channel(4);
    // send returns how many receivers the message was sent to; having none is not an error.
    EXPECT_EQ(channel.send(1), 0u);
    EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(BroadcastChannel, EveryReceiverGetsEveryMessageSentAfterItSubscribed) {
    Channel channel(8);
    auto early = channel.subscribe();
    EXPECT_EQ(channel.send(1), 1u);
    auto late = channel.subscribe();
    EXPECT_EQ(channel.send(2), 2u);
    EXPECT_EQ(channel.send(3), 2u);

    EXPECT_EQ(next_message(early), 1);
    EXPECT_EQ(next_message(early), 2);
    EXPECT_EQ(next_message(early), 3);
    EXPECT_TRUE(is_empty(early));

    // Nothing sent before the subscription.
    EXPECT_EQ(next_message(late), 2);
    EXPECT_EQ(next_message(late), 3);
    EXPECT_TRUE(is_empty(late));
}

TEST(BroadcastChannel, DroppedReceiverNoLongerCounts) {
    Channel channel(4);
    auto kept = channel.subscribe();
    {
        auto dropped = channel.subscribe();
        EXPECT_EQ(channel.receiver_count(), 2u);
    }
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_EQ(channel.send(9), 1u);
    // The move carries the subscription along with its unread message: the count stays at one and
    // 9 is still to be read.
    auto moved = std::move(kept);
    EXPECT_EQ(channel.receiver_count(), 1u);
    EXPECT_EQ(next_message(moved), 9);
}

// missed is what no longer fits: sent minus capacity, or zero. With a capacity of 4 and 10 sent, 6
// are lost and 6 to 9 remain.
struct LagCase {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// A receiver more than the capacity behind is told how many it missed, once, and then
// continues with the oldest message the channel still holds.
TEST_P(BroadcastLag, ReportsMissedMessagesThenResumesAtTheOldestHeld) {
    const auto [capacity, sent, missed] = GetParam();
    Channel channel(capacity);
    auto r = channel.subscribe();
    for (int i = 0; i < sent; ++i) channel.send(i);

    int expected_first = 0;
    if (missed > 0) {
        auto got = r.try_recv();
        auto* lag = std::get_if<Channel::Lagged>(&got);
        ASSERT_NE(lag, nullptr);
        EXPECT_EQ(lag->missed, missed);
        // Values are sent as 0, 1, 2 and so on, so the number missed is also the value of the
        // oldest message held.
        expected_first = static_cast<int>(missed);
    }
    for (int i = expected_first; i < sent; ++i) EXPECT_EQ(next_message(r), i);
    EXPECT_TRUE(is_empty(r));
}

INSTANTIATE_TEST_SUITE_P(Capacities, BroadcastLag,
                         ::testing::Values(LagCase{4, 4, 0}, LagCase{4, 5, 1}, LagCase{4, 10, 6}, LagCase{1, 3, 2},
                                           LagCase{10000, 10001, 1}));

TEST(BroadcastChannel, LagReportedToTheSlowReceiverOnly) {
    Channel channel(2);
    auto fast = channel.subscribe();
    auto slow = channel.subscribe();
    for (int i = 0; i < 4; ++i) {
        channel.send(i);
        EXPECT_EQ(next_message(fast), i);
    }
    EXPECT_TRUE(is_empty(fast));
    // Capacity 2 holds only 2 and 3 by now, so slow has lost 0 and 1. fast read after each send
    // and never fell behind.
    EXPECT_TRUE(std::holds_alternative<Channel::Lagged>(slow.try_recv()));
    EXPECT_EQ(next_message(slow), 2);
}

TEST(BroadcastChannel, WakerFiresOnceForTheFirstSendAfterAnEmpty) {
    Channel channel(8);
    auto r = channel.subscribe();
    int wakes = 0;
    r.set_waker([&] { ++wakes; });

    channel.send(1);  // no Empty seen yet: nobody is waiting
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(next_message(r), 1);
    EXPECT_TRUE(is_empty(r));
    channel.send(2);
    EXPECT_EQ(wakes, 1);
    channel.send(3);  // not re-armed until the receiver finds the channel empty again
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(next_message(r), 2);
    EXPECT_EQ(next_message(r), 3);
    EXPECT_TRUE(is_empty(r));
    channel.send(4);
    EXPECT_EQ(wakes, 2);
}

TEST(BroadcastChannel, DroppedReceiverIsNeverWoken) {
    Channel channel(8);
    int wakes = 0;
    {
        auto r = channel.subscribe();
        r.set_waker([&] { ++wakes; });
        // Arms the waker just before the receiver goes away, so the send below would call it if it
        // were still registered.
        EXPECT_TRUE(is_empty(r));
    }
    auto other = channel.subscribe();
    channel.send(1);
    EXPECT_EQ(wakes, 0);
}

// Several senders and one reader per thread: every receiver sees every message exactly once.
TEST(BroadcastChannel, ConcurrentSendersReachEveryReceiver) {
    constexpr int senders = 3, per_sender = 1000;
    // Room for all 3000 messages, so no receiver can lag. A lag would look like the end of the
    // messages to next_message and cut the counting short.
    Channel channel(senders * per_sender);
    std::vector<Channel::Receiver> receivers;
    // Both subscribe before a sender starts, as earlier messages would not reach them.
    for (int i = 0; i < 2; ++i) receivers.push_back(channel.subscribe());
    std::vector<std::thread> pool;
    for (int s = 0; s < senders; ++s) {
        pool.emplace_back([&, s] {
            // Every message has its own value from 0 to 2999, which serves as the index into the
            // counts below.
            for (int i = 0; i < per_sender; ++i) channel.send(s * per_sender + i);
        });
    }
    // With all senders finished, an empty channel means everything was read. The order between
    // senders is left open; only the counts are checked.
    for (auto& t : pool) t.join();
    for (auto& r : receivers) {
        std::vector<int> count(senders * per_sender, 0);
        while (auto m = next_message(r)) ++count[*m];
        for (int c : count) ASSERT_EQ(c, 1);
    }
}

// A waker runs after the send has let go of the channel: another thread can use the
// channel while the waker is still running (under the lock it would wait for the send).
TEST(BroadcastChannel, WakersRunWithTheChannelUnlocked) {
    Channel channel(8);
    auto r = channel.subscribe();
    std::future<std::size_t> from_other_thread;
    bool other_thread_got_in = false;
    r.set_waker([&] {
        from_other_thread = std::async(std::launch::async, [&] { return channel.receiver_count(); });
        // The wait is bounded so that a send still holding the lock shows up as a failed check
        // rather than a deadlock: after two seconds the waker returns, and the other thread can
        // then proceed.
        other_thread_got_in = from_other_thread.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    EXPECT_TRUE(is_empty(r));
    EXPECT_EQ(channel.send(1), 1u);
    ASSERT_TRUE(from_other_thread.valid());
    EXPECT_EQ(from_other_thread.get(), 1u);
    // This flag is the actual proof. The get() above would succeed even if the other thread had
    // been let in only after the send.
    EXPECT_TRUE(other_thread_got_in);
    EXPECT_EQ(next_message(r), 1);
}

// A waker that throws (its connection's executor is gone) neither fails the send, whose
// message is already stored, nor keeps the other receivers from being woken.
TEST(BroadcastChannel, ThrowingWakerDoesNotFailTheSendOrSkipOthers) {
    Channel channel(8);
    auto failing = channel.subscribe();
    auto healthy = channel.subscribe();
    failing.set_waker([] { throw std::runtime_error("executor gone"); });
    int healthy_wakes = 0;
    healthy.set_waker([&] { ++healthy_wakes; });
    // Both receivers must see Empty first, or neither waker would be called by the send.
    EXPECT_TRUE(is_empty(failing));
    EXPECT_TRUE(is_empty(healthy));

    std::size_t receivers = 0;
    EXPECT_NO_THROW(receivers = channel.send(7));
    // The receiver whose waker threw still counts, and below it still reads the message.
    EXPECT_EQ(receivers, 2u);
    EXPECT_EQ(healthy_wakes, 1);
    EXPECT_EQ(next_message(failing), 7);
    EXPECT_EQ(next_message(healthy), 7);
}
namespace {

// A number of sends, then one recv_many call of at most max messages, with the result expected
// from it.
struct ManyCase {
    const char* name;
    int sent;
    std::size_t max;
    std::uint64_t first;  // sequence number of the first message handed out
    std::vector<int> messages;
    bool armed;  // the next send wakes the receiver
};

class RecvMany : public ::testing::TestWithParam<ManyCase> {};

TEST_P(RecvMany, HandsOutInOrderSkipsLagAndArmsWhenCaughtUp) {
    const auto& c = GetParam();
    Channel channel(4);
    auto r = channel.subscribe();
    int wakes = 0;
    r.set_waker([&] { ++wakes; });
    // The channel holds 4, so after 6 sends the oldest left is 2, and after 7 it is 3.
    for (int i = 0; i < c.sent; ++i) channel.send(i);

    std::vector<std::shared_ptr<const int>> out;
    // recv_many gives no separate lag report: the returned sequence number shows the gap. A result
    // of 2 on the first read means that 0 and 1 were lost.
    EXPECT_EQ(r.recv_many(out, c.max), c.first);
    std::vector<int> values;
    for (const auto& m : out) values.push_back(*m);
    EXPECT_EQ(values, c.messages);

    // One more send shows whether the waker was armed. That holds only if recv_many emptied the
    // channel; when it stops at max, messages are left and the receiver is expected to read on
    // without being woken.
    channel.send(100);
    EXPECT_EQ(wakes, c.armed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RecvMany,
                         ::testing::Values(ManyCase{"NothingSent", 0, 8, 0, {}, true},
                                           ManyCase{"AllFit", 3, 8, 0, {0, 1, 2}, true},
                                           ManyCase{"StopsAtMax", 3, 2, 0, {0, 1}, false},
                                           ManyCase{"LaggedGoesOnWithOldestHeld", 6, 8, 2, {2, 3, 4, 5}, true},
                                           ManyCase{"LaggedAndStopsAtMax", 7, 1, 3, {3}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
