#pragma once

#include <cstddef>
#include <cstdint>

namespace quiven {

// SipHash-2-4 of `size` bytes under this process's key, drawn from the OS's random source
// on first use. The ledger's maps hash keys that clients choose (addresses, signatures):
// with a key nobody outside knows, no one can pick keys that all fall into one place.
std::uint64_t keyed_hash(const void* data, std::size_t size) noexcept;

}  // namespace quiven
