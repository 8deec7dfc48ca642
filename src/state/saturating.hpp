/*
 * Adds and subtracts 64-bit unsigned integers, stopping at the largest value or at zero instead of
 * wrapping round.
 */
#pragma once

#include <cstdint>
#include <limits>

namespace quiven {

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace quiven
