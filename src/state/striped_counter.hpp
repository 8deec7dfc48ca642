#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state/cpu_slot.hpp"

namespace quiven {

// A counter that many threads add to, each processor on a cache line of its own
// (processors beyond the stripes share), so that counting never moves a line between cores. Reading sums
// the stripes: every stripe only grows, so a read taken while others add sees a count
// between the one before and the one after. store() is for set-up (a loaded state
// file, a test), not for use while others add.
class StripedCounter {
public:
    static constexpr std::size_t stripes = 16;

    StripedCounter() = default;
    StripedCounter(const StripedCounter&) = delete;
    StripedCounter& operator=(const StripedCounter&) = delete;

    void fetch_add(std::uint64_t n, std::memory_order = std::memory_order_relaxed) noexcept {
        cells_[cpu_slot() % stripes].value.fetch_add(n, std::memory_order_relaxed);
    }

    std::uint64_t load(std::memory_order = std::memory_order_relaxed) const noexcept {
        std::uint64_t sum = 0;
        for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
        return sum;
    }

    void store(std::uint64_t value, std::memory_order = std::memory_order_relaxed) noexcept {
        cells_[0].value.store(value, std::memory_order_relaxed);
        for (std::size_t i = 1; i < stripes; ++i) cells_[i].value.store(0, std::memory_order_relaxed);
    }

    StripedCounter& operator=(std::uint64_t value) noexcept {
        store(value);
        return *this;
    }
    operator std::uint64_t() const noexcept { return load(); }  // NOLINT: reads like the atomic it replaced

private:
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Cell, stripes> cells_{};
};

}  // namespace quiven
