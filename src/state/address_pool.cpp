#include "state/address_pool.hpp"

#include <bit>
#include <mutex>

namespace quiven {

AddressPool::AddressPool(std::size_t shard_count)
    : shard_count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
      shards_(std::make_unique<Shard[]>(shard_count_)) {}

const std::string* AddressPool::intern(std::string_view address) {
    const std::size_t h = Hash{}(address);
    Shard& s = shards_[(h >> 24) & (shard_count_ - 1)];
    {
        std::shared_lock lock(s.mutex);
        if (auto it = s.index.find(address); it != s.index.end()) return *it;
    }
    std::unique_lock lock(s.mutex);
    if (auto it = s.index.find(address); it != s.index.end()) return *it;  // added meanwhile
    const std::string* text = &s.texts.emplace_back(address);
    s.index.insert(text);
    return text;
}

}  // namespace quiven
