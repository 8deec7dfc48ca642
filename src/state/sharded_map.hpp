#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "state/keyed_hash.hpp"

namespace quiven {

template <class K>
struct ShardedMapTraits;

template <>
struct ShardedMapTraits<std::uint64_t> {
    using LookupKey = std::uint64_t;
    static std::size_t hash(std::uint64_t v) noexcept { return keyed_hash(&v, sizeof v); }
};

template <>
struct ShardedMapTraits<std::string> {
    using LookupKey = std::string_view;
    static std::size_t hash(std::string_view s) noexcept { return keyed_hash(s.data(), s.size()); }
};

// A concurrent hash map split into a power-of-two number of shards, each behind its own
// reader/writer lock. Each shard is an open-addressing table (values move when it grows:
// never keep a pointer to one) hashed with the process's secret key. Callbacks run while
// the shard's guard is held: they must copy out what they need and must not touch this
// map again (the same shard would deadlock).
template <class K, class V>
class ShardedMap {
    using Traits = ShardedMapTraits<K>;
    using LookupKey = typename Traits::LookupKey;

    // A key looked up with its hash already computed: the hash picks the shard and then
    // the place in that shard's table, and is computed once.
    struct Probe {
        LookupKey key;
        std::size_t hash;
    };
    struct Hash {
        using is_transparent = void;
        using is_avalanching = void;
        std::size_t operator()(const K& key) const noexcept { return Traits::hash(key); }
        std::size_t operator()(const Probe& probe) const noexcept { return probe.hash; }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const K& a, const K& b) const noexcept { return a == b; }
        bool operator()(const Probe& p, const K& k) const noexcept { return p.key == k; }
        bool operator()(const K& k, const Probe& p) const noexcept { return p.key == k; }
    };
    using Map = boost::unordered_flat_map<K, V, Hash, Equal>;

public:
    // About four shards per hardware thread, rounded up to a power of two.
    static std::size_t default_shard_count() {
        std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
        return std::bit_ceil(threads * 4);
    }

    explicit ShardedMap(std::size_t shard_count = default_shard_count())
        : shard_count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
          shards_(std::make_unique<Shard[]>(shard_count_)) {}

    // Runs f(const V&) under the shard's read lock; false when the key is absent.
    template <class F>
    bool read(LookupKey key, F&& f) const {
        const Probe probe{key, Traits::hash(key)};
        const Shard& s = shard_for(probe.hash);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(probe);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(std::as_const(it->second));
        return true;
    }

    // Runs f(V&) under the shard's write lock; false when the key is absent.
    template <class F>
    bool modify(LookupKey key, F&& f) {
        const Probe probe{key, Traits::hash(key)};
        Shard& s = shard_for(probe.hash);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(probe);
        if (it == s.map.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    // Entry: under one write lock, inserts make() when the key is absent, then runs f(V&).
    template <class Make, class F>
    void upsert(const K& key, Make&& make, F&& f) {
        const Probe probe{key, Traits::hash(key)};
        Shard& s = shard_for(probe.hash);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(probe);
        if (it == s.map.end()) it = s.map.emplace(key, std::forward<Make>(make)()).first;
        std::forward<F>(f)(it->second);
    }

    // Insert or replace.
    void insert(K key, V value) {
        Shard& s = shard_for(Traits::hash(key));
        std::unique_lock lock(s.mutex);
        s.map.insert_or_assign(std::move(key), std::move(value));
    }

    // True when the key was there.
    bool erase(LookupKey key) {
        const Probe probe{key, Traits::hash(key)};
        Shard& s = shard_for(probe.hash);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(probe);
        if (it == s.map.end()) return false;
        s.map.erase(it);
        return true;
    }

    // Drops every entry and gives back each shard's table.
    void clear() {
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::unique_lock lock(shards_[i].mutex);
            Map().swap(shards_[i].map);
        }
    }

    bool contains(LookupKey key) const {
        return read(key, [](const V&) {});
    }

    // Visits every entry, one shard at a time under its read lock, in no defined order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            for (const auto& [k, v] : shards_[i].map) f(k, v);
        }
    }

    // Sum of the shard counts, each read under its read lock: not one atomic snapshot.
    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            n += shards_[i].map.size();
        }
        return n;
    }

    std::size_t shard_count() const { return shard_count_; }

    // Room for about `count` entries in all, spread evenly over the shards: a bulk load
    // then never rehashes.
    void reserve(std::size_t count) {
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::unique_lock lock(shards_[i].mutex);
            shards_[i].map.reserve(count / shard_count_ + 1);
        }
    }

private:
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        Map map;
    };

    // The table places an entry by the high bits of the hash and tags it with the low
    // byte; the shard takes bits from the middle, used by neither at these sizes.
    Shard& shard_for(std::size_t hash) { return shards_[(hash >> 24) & (shard_count_ - 1)]; }
    const Shard& shard_for(std::size_t hash) const { return shards_[(hash >> 24) & (shard_count_ - 1)]; }

    std::size_t shard_count_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace quiven
