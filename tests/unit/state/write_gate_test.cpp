#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "state/striped_counter.hpp"
#include "state/write_gate.hpp"

using namespace quiven;
using namespace std::chrono_literals;

namespace {

// Runs `body` on a thread of its own and says whether it has finished.
class Background {
public:
    template <class F>
    explicit Background(F body)
        : thread_([this, body] {
              body();
              done_.store(true);
          }) {}
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

// The gate counts passes per processor. One write held by the test lands on whichever lane
// its processor picks, so a closer that skipped some lanes would go by it only sometimes:
// here a write is held on every processor the test may run on, each thread pinned to one,
// and a closer that does not wait for every lane copies beside one of them every time.
TEST(WriteGate, ClosingWaitsForTheWritesInProgressOnEveryProcessor) {
    WriteGate gate;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    std::atomic<std::size_t> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> writers;
    for (const int cpu : cpus) {
        writers.emplace_back([&, cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            const WriteGate::Pass pass(gate);
            holding.fetch_add(1);
            holding.notify_all();
            release.wait(false);
        });
    }
    for (std::size_t n = holding.load(); n != cpus.size(); n = holding.load()) holding.wait(n);

    std::atomic<bool> copied{false};
    Background snapshot([&] {
        const WriteGate::Closed closed(gate);
        copied.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(copied.load()) << "the copy ran beside a write";
    release.store(true);
    release.notify_all();
    for (auto& w : writers) w.join();
    snapshot.join();
    EXPECT_TRUE(copied.load());
}

TEST(WriteGate, NoWriteStartsWhileClosed) {
    WriteGate gate;
    std::atomic<bool> wrote{false};
    std::optional<WriteGate::Closed> closed(std::in_place, gate);
    Background writer([&] {
        const WriteGate::Pass pass(gate);
        wrote.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(wrote.load()) << "a write started while a snapshot copied";
    closed.reset();
    writer.join();
    EXPECT_TRUE(wrote.load());
}

// Writers keep two counters equal at the end of every pass; each snapshot must find
// them equal, and must get its turn while the writers never stop.
TEST(WriteGate, SnapshotsSeeOnlyWholeWritesAndAreNotStarvedByThem) {
    WriteGate gate;
    std::atomic<std::uint64_t> debits{0}, credits{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const WriteGate::Pass pass(gate);
                debits.fetch_add(1, std::memory_order_relaxed);
                credits.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (debits.load() < 1000) std::this_thread::yield();  // the writers are all going
    int torn = 0;
    for (int i = 0; i < 200; ++i) {
        const WriteGate::Closed closed(gate);
        if (debits.load(std::memory_order_relaxed) != credits.load(std::memory_order_relaxed)) ++torn;
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    EXPECT_EQ(torn, 0);
}

TEST(StripedCounter, CountsEveryAddFromManyThreads) {
    StripedCounter counter;
    counter = 5;
    constexpr int threads = 24, adds = 20000;  // more threads than stripes: some share one
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < adds; ++i) counter.fetch_add(1);
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(counter.load(), 5u + threads * adds);
    counter.store(3);
    EXPECT_EQ(static_cast<std::uint64_t>(counter), 3u);
}
