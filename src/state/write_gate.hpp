#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "state/cpu_slot.hpp"

namespace quiven {

// Every operation that changes the ledger passes the gate, for its whole duration; a
// snapshot closes it while it copies, so the copy never sees half of an operation (a
// debit without its credit). Readers never touch it.
//
// Passing is the hot path: every transfer does it. Passes are counted per processor, each
// on a cache line of its own (processors beyond the lanes share one), so two workers
// passing at once never touch the same line; a pass leaves the lane it entered. Closing raises one flag, then waits
// until every lane is empty; a pass that finds the flag raised steps back and waits for the gate to open, so a steady
// stream of writes can never keep a snapshot waiting.
//
// The pass (add to the lane, then read the flag) and the close (raise the flag, then read
// the lanes) are both sequentially consistent: of a pass and a close that race, at least
// one sees the other, so a copy never runs beside a write.
class WriteGate {
public:
    WriteGate() = default;
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

private:
    static constexpr std::size_t lane_count = 16;
    struct alignas(64) Lane {
        std::atomic<std::uint32_t> passes{0};
    };

public:
    // Held by a ledger write. Not recursive: an operation must not pass the gate twice, or
    // a waiting snapshot would deadlock it.
    class Pass {
    public:
        explicit Pass(WriteGate& gate) : gate_(gate), lane_(gate.lanes_[cpu_slot() % lane_count]) {
            for (;;) {
                lane_.passes.fetch_add(1, std::memory_order_seq_cst);
                if (!gate_.closed_.load(std::memory_order_seq_cst)) return;
                gate_.leave(lane_);
                gate_.closed_.wait(true, std::memory_order_acquire);
            }
        }
        ~Pass() { gate_.leave(lane_); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        WriteGate& gate_;
        Lane& lane_;
    };

    // Held by a snapshot while it copies: every write in progress has finished, no new one starts.
    class Closed {
    public:
        explicit Closed(WriteGate& gate) : gate_(gate), closers_(gate.closers_) {
            gate_.closed_.store(true, std::memory_order_seq_cst);
            for (Lane& lane : gate_.lanes_) {
                for (std::uint32_t n = lane.passes.load(std::memory_order_seq_cst); n != 0;
                     n = lane.passes.load(std::memory_order_seq_cst)) {
                    lane.passes.wait(n, std::memory_order_seq_cst);
                }
            }
        }
        ~Closed() {
            gate_.closed_.store(false, std::memory_order_release);
            gate_.closed_.notify_all();
        }
        Closed(const Closed&) = delete;
        Closed& operator=(const Closed&) = delete;

    private:
        WriteGate& gate_;
        std::lock_guard<std::mutex> closers_;  // one snapshot at a time
    };

private:
    // A closer may be waiting for this lane to empty: wake it, but only then.
    void leave(Lane& lane) noexcept {
        if (lane.passes.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
            lane.passes.notify_all();
        }
    }

    std::array<Lane, lane_count> lanes_{};
    alignas(64) std::atomic<bool> closed_{false};
    std::mutex closers_;
};

}  // namespace quiven
