#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quiven {

// SipHash-2-4 of `size` bytes under this process's key, drawn from the OS's random source
// on first use. The ledger's maps hash keys that clients choose (addresses, signatures):
// with a key nobody outside knows, no one can pick keys that all fall into one place.
std::uint64_t keyed_hash(const void* data, std::size_t size) noexcept;

// Hash functors for the ledger's open-addressing maps. The output is already well mixed,
// so the maps use it as it is (`is_avalanching`).
struct KeyedStringHash {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(std::string_view s) const noexcept { return keyed_hash(s.data(), s.size()); }
    std::size_t operator()(const std::string& s) const noexcept { return keyed_hash(s.data(), s.size()); }
};

struct KeyedIntegerHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t v) const noexcept { return keyed_hash(&v, sizeof v); }
};

}  // namespace quiven
