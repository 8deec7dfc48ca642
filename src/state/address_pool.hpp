#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "state/keyed_hash.hpp"

namespace quiven {

// Every address that a stored transfer names, kept once: a transfer holds a pointer to
// its sender's and recipient's text here instead of two copies. Entries are never removed
// and never move, so a pointer stays good for the life of the pool. Sharded like the maps.
class AddressPool {
public:
    explicit AddressPool(std::size_t shard_count);

    // The pooled copy of `address`, added on first use. Each thread remembers the last
    // few addresses it asked for, so a sender or recipient seen again costs a comparison.
    const std::string* intern(std::string_view address);

private:
    const std::string* intern_shared(std::string_view address);

    struct Probe {
        std::string_view text;
        std::size_t hash;
    };
    struct Hash {
        using is_transparent = void;
        using is_avalanching = void;
        std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
        std::size_t operator()(const std::string* s) const noexcept { return keyed_hash(s->data(), s->size()); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const std::string* a, const std::string* b) const noexcept { return *a == *b; }
        bool operator()(const Probe& a, const std::string* b) const noexcept { return a.text == *b; }
        bool operator()(const std::string* a, const Probe& b) const noexcept { return *a == b.text; }
    };
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        std::deque<std::string> texts;  // a deque never moves what it holds when it grows
        boost::unordered_flat_set<const std::string*, Hash, Equal> index;
    };

    std::uint64_t id_;  // never reused, so a thread's memory of a dead pool matches no live one
    std::size_t shard_count_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace quiven
