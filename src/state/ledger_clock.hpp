#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quiven {

// The ledger's time in Unix seconds: the wall clock, unless a test suite set it. Set, it
// stands still at the time given (a test wants the same block_time on every run);
// increased, it moves by the seconds given, frozen or not.
class LedgerClock {
public:
    std::int64_t now() const noexcept {
        const std::int64_t frozen = frozen_.load(std::memory_order_relaxed);
        if (frozen != running) return frozen;
        // The offset only ever grows from 0, so it is never negative.
        return add_held(wall_seconds(), static_cast<std::uint64_t>(offset_.load(std::memory_order_relaxed)));
    }

    void set(std::int64_t unix_seconds) noexcept { frozen_.store(unix_seconds, std::memory_order_relaxed); }

    // Returns the new time; held at the largest signed 64-bit value.
    std::int64_t increase(std::uint64_t seconds) noexcept {
        const std::int64_t frozen = frozen_.load(std::memory_order_relaxed);
        if (frozen != running) {
            const std::int64_t moved = add_held(frozen, seconds);
            frozen_.store(moved, std::memory_order_relaxed);
            return moved;
        }
        offset_.store(add_held(offset_.load(std::memory_order_relaxed), seconds), std::memory_order_relaxed);
        return now();
    }

    // What a snapshot or a state file keeps: the frozen time, or `running` and the offset.
    struct Setting {
        std::int64_t frozen = running;
        std::int64_t offset = 0;
        bool operator==(const Setting&) const = default;
    };
    Setting setting() const noexcept {
        return {frozen_.load(std::memory_order_relaxed), offset_.load(std::memory_order_relaxed)};
    }
    void restore(const Setting& s) noexcept {
        frozen_.store(s.frozen, std::memory_order_relaxed);
        offset_.store(s.offset, std::memory_order_relaxed);
    }

    static constexpr std::int64_t running = std::numeric_limits<std::int64_t>::min();

private:
    static std::int64_t wall_seconds() noexcept {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::int64_t add_held(std::int64_t base, std::uint64_t seconds) noexcept {
        constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
        if (base >= 0 && seconds > static_cast<std::uint64_t>(top - base)) return top;
        if (base < 0 && seconds > static_cast<std::uint64_t>(top) + static_cast<std::uint64_t>(-(base + 1)) + 1) {
            return top;
        }
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + seconds);
    }

    // Setting and increasing come from one test suite at a time; the two fields need no
    // common lock, only each its own atomicity.
    std::atomic<std::int64_t> frozen_{running};
    std::atomic<std::int64_t> offset_{0};
};

}  // namespace quiven
