#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace quiven {

// Block time of a slot without a stored block: the base time plus 0.4 s per slot, whole
// seconds, rounded toward zero. Defined for every 64-bit slot.
std::int64_t estimated_block_time(std::uint64_t slot);

// The inclusive slot range of getBlocks from its two optional positions: end defaults to
// start + 100 and is held to start + 500; both sums stop at 2^64-1. end < start means empty.
std::pair<std::uint64_t, std::uint64_t> blocks_range(std::optional<std::uint64_t> start,
                                                     std::optional<std::uint64_t> end);

}  // namespace quiven
