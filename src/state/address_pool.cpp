/*
 * Gives equal address texts one shared pointer per pool. A lookup first scans the calling thread's
 * four recent entries, which need no lock and serve all pools, told apart by id. On a miss it
 * takes the shard chosen by the hash, searching under a shared lock and inserting under an
 * exclusive one.
 */
#include "state/address_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>

namespace quiven {

namespace {

std::atomic<std::uint64_t> next_pool_id{1};

// The addresses this thread interned last, newest first.
struct RecentAddresses {
    struct Entry {
        // Ids start at 1, so an unfilled entry matches no pool, not even for an empty address.
        std::uint64_t pool = 0;
        std::string text;
        const std::string* pooled = nullptr;
    };
    std::array<Entry, 4> entries;
};
thread_local RecentAddresses recent;

}  // namespace

// Rounds the count up to a power of two for masking: 0 gives 1, 5 gives 8.
AddressPool::AddressPool(std::size_t shard_count)
    : id_(next_pool_id.fetch_add(1, std::memory_order_relaxed)),
      shard_count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
      shards_(std::make_unique<Shard[]>(shard_count_)) {}

const std::string* AddressPool::intern(std::string_view address) {
    auto& entries = recent.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pool == id_ && entries[i].text == address) {
            // Move it to the front, so the addresses used most stay.
            if (i != 0)
                std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                            entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return entries[0].pooled;
        }
    }
    const std::string* pooled = intern_shared(address);
    // Brings the oldest entry to the front, where it is overwritten.
    std::rotate(entries.begin(), entries.end() - 1, entries.end());
    entries[0].pool = id_;
    entries[0].text.assign(address);
    entries[0].pooled = pooled;
    return pooled;
}

const std::string* AddressPool::intern_shared(std::string_view address) {
    const Probe probe{address, keyed_hash(address.data(), address.size())};
    // With 8 shards the mask is 7, so hash bits 24 to 26 choose.
    Shard& s = shards_[(probe.hash >> 24) & (shard_count_ - 1)];
    {
        std::shared_lock lock(s.mutex);
        if (auto it = s.index.find(probe); it != s.index.end()) return *it;
    }
    // A shared lock cannot be upgraded, so another thread may insert between the two locks.
    std::unique_lock lock(s.mutex);
    if (auto it = s.index.find(probe); it != s.index.end()) return *it;  // added meanwhile
    const std::string* text = &s.texts.emplace_back(address);
    s.index.insert(text);
    return text;
}

}  // namespace quiven
