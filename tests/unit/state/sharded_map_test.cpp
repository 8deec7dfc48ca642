/*
 * Checks a sharded key-value map through callbacks: an entry is handed to a lambda for reading or
 * changing, and the test judges by what the lambda saw and by the bool that came back. The
 * single-threaded tests fix the rules for hits, misses, replacement and walking. The last two use
 * threads to show that readers of one key can overlap, while upserts of one key take turns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "state/sharded_map.hpp"

using namespace quiven;

namespace {

struct Entry {
    int value = 0;
};

}  // namespace

TEST(ShardedMap, ShardCountIsAPowerOfTwo) {
    using Map = ShardedMap<std::string, Entry>;
    // A requested count is rounded up to a power of two, so 5 gives 8; a request of 0 still yields
    // one shard.
    EXPECT_EQ(Map(5).shard_count(), 8u);
    EXPECT_EQ(Map(0).shard_count(), 1u);
    // Clearing the lowest set bit of a power of two leaves nothing, for example 8 & 7 == 0.
    const std::size_t n = Map().shard_count();
    EXPECT_EQ(n & (n - 1), 0u);
}

TEST(ShardedMap, ReadFindsOnlyStoredKeysByExactBytes) {
    ShardedMap<std::string, Entry> map;
    map.insert("key", Entry{7});
    int seen = -1;
    EXPECT_TRUE(map.read("key", [&](const Entry& e) { seen = e.value; }));
    EXPECT_EQ(seen, 7);
    // Near misses in case, trailing space, length and emptiness. The callback fails the test if it
    // runs, so a miss must return false without calling it.
    for (const char* other : {"Key", "key ", "ke", ""}) {
        EXPECT_FALSE(map.read(other, [&](const Entry&) { ADD_FAILURE() << other; })) << other;
        EXPECT_FALSE(map.contains(other));
    }
}

TEST(ShardedMap, ModifyChangesExistingEntriesAndCreatesNone) {
    ShardedMap<std::string, Entry> map;
    map.insert("a", Entry{1});
    EXPECT_TRUE(map.modify("a", [](Entry& e) { e.value += 10; }));
    EXPECT_FALSE(map.modify("b", [](Entry&) { ADD_FAILURE(); }));
    EXPECT_FALSE(map.contains("b"));
    int seen = 0;
    map.read("a", [&](const Entry& e) { seen = e.value; });
    EXPECT_EQ(seen, 11);
    EXPECT_EQ(map.size(), 1u);
}

TEST(ShardedMap, UpsertMakesAMissingEntryOnceThenUpdatesIt) {
    ShardedMap<std::string, Entry> map;
    int made = 0;
    auto make = [&] {
        ++made;
        return Entry{100};
    };
    // The update also runs on the entry just made: the first call gives 100 + 1 = 101, the second
    // finds it and gives 102.
    map.upsert("a", make, [](Entry& e) { e.value += 1; });
    map.upsert("a", make, [](Entry& e) { e.value += 1; });
    EXPECT_EQ(made, 1);
    int seen = 0;
    map.read("a", [&](const Entry& e) { seen = e.value; });
    EXPECT_EQ(seen, 102);
}

TEST(ShardedMap, InsertReplacesTheValueUnderTheSameKey) {
    ShardedMap<std::string, Entry> map;
    map.insert("a", Entry{1});
    map.insert("a", Entry{2});
    int seen = 0;
    map.read("a", [&](const Entry& e) { seen = e.value; });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(map.size(), 1u);
}

TEST(ShardedMap, ForEachVisitsEveryEntryOnceAndSizeCountsAllShards) {
    ShardedMap<std::uint64_t, Entry> map(4);
    for (std::uint64_t k = 0; k < 200; ++k) map.insert(k, Entry{static_cast<int>(k) * 2});
    std::map<std::uint64_t, int> seen;
    // emplace reports false for a key already in `seen`, so an entry visited twice fails here and
    // names its key.
    map.for_each([&](std::uint64_t k, const Entry& e) { EXPECT_TRUE(seen.emplace(k, e.value).second) << k; });
    ASSERT_EQ(seen.size(), 200u);
    for (const auto& [k, v] : seen) EXPECT_EQ(v, static_cast<int>(k) * 2);
    EXPECT_EQ(map.size(), 200u);
    using Empty = ShardedMap<std::uint64_t, Entry>;
    EXPECT_EQ(Empty().size(), 0u);
}

// Each reader waits inside its callback until the other has entered too: with an
// exclusive lock the first would wait in vain, and the test would fail on the deadline.
TEST(ShardedMap, TwoReadersOfOneKeyHoldItAtTheSameTime) {
    ShardedMap<std::string, Entry> map;
    map.insert("shared", Entry{1});
    std::atomic<int> inside{0};
    std::atomic<bool> both_seen[2] = {false, false};
    auto reader = [&](int i) {
        map.read("shared", [&](const Entry&) {
            ++inside;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // `inside` is not lowered on leaving, so the slower reader still finds 2 after the
            // faster one has gone.
            both_seen[i] = inside.load() == 2;
        });
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_TRUE(both_seen[0]);
    EXPECT_TRUE(both_seen[1]);
}

// Upserts of one key from several threads must neither lose an update nor make the entry twice.
TEST(ShardedMap, ConcurrentUpsertsOfOneKeyLoseNothing) {
    ShardedMap<std::string, Entry> map(2);
    constexpr int threads = 4, per_thread = 5000;
    std::atomic<int> made{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                // `value` is a plain int, so the total of 4 * 5000 = 20000 comes out only if
                // updates of the entry exclude each other.
                map.upsert(
                    "hot",
                    [&] {
                        ++made;
                        return Entry{};
                    },
                    [](Entry& e) { ++e.value; });
            }
        });
    }
    for (auto& t : pool) t.join();
    int seen = 0;
    map.read("hot", [&](const Entry& e) { seen = e.value; });
    EXPECT_EQ(seen, threads * per_thread);
    EXPECT_EQ(made.load(), 1);
}
