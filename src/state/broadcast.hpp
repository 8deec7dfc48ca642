#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace quiven {

// A multi-producer, multi-consumer broadcast channel of fixed capacity. Every receiver
// sees every message sent after it subscribed. The channel keeps the newest `capacity`
// messages; a receiver that falls further behind loses the oldest ones and is told how
// many once. Sending never waits for receivers.
template <class T>
class BroadcastChannel {
    struct Waiter {
        std::function<void()> wake;
        bool armed = false;
    };

    struct Core {
        explicit Core(std::size_t capacity) : slots(capacity) {}
        std::mutex mutex;
        std::vector<std::shared_ptr<const T>> slots;
        std::uint64_t tail = 0;  // sequence number of the next message
        std::size_t receivers = 0;
        std::atomic<std::size_t> listening{0};  // `receivers`, for a look without the lock
        std::vector<Waiter*> waiters;
    };

public:
    struct Lagged {
        std::uint64_t missed = 0;
    };
    struct Empty {};
    using RecvResult = std::variant<std::shared_ptr<const T>, Lagged, Empty>;

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept
            : core_(std::move(other.core_)), next_(other.next_), waiter_(std::move(other.waiter_)) {}
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;

        ~Receiver() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            --core_->receivers;
            core_->listening.store(core_->receivers, std::memory_order_release);
            if (waiter_) std::erase(core_->waiters, waiter_.get());
        }

        // The next message, a lag report, or Empty when nothing new has been sent.
        RecvResult try_recv() {
            std::lock_guard lock(core_->mutex);
            const std::uint64_t capacity = core_->slots.size();
            if (core_->tail > capacity && next_ < core_->tail - capacity) {
                std::uint64_t oldest = core_->tail - capacity;
                Lagged lag{oldest - next_};
                next_ = oldest;
                return lag;
            }
            if (next_ == core_->tail) {
                if (waiter_) waiter_->armed = true;
                return Empty{};
            }
            return core_->slots[next_++ % capacity];
        }

        // Up to `max` next messages appended to `out` under one lock, the way repeated
        // try_recv calls would give them with lag reports skipped: a receiver that lagged
        // goes on with the oldest message still held. Returns the sequence number of the
        // first message appended (each next one is one more). When it leaves the receiver
        // caught up, the waker is armed as after an Empty.
        std::uint64_t recv_many(std::vector<std::shared_ptr<const T>>& out, std::size_t max) {
            std::lock_guard lock(core_->mutex);
            const std::uint64_t capacity = core_->slots.size();
            if (core_->tail > capacity && next_ < core_->tail - capacity) next_ = core_->tail - capacity;
            const std::uint64_t first = next_;
            for (; next_ < core_->tail && max > 0; --max) out.push_back(core_->slots[next_++ % capacity]);
            if (next_ == core_->tail && waiter_) waiter_->armed = true;
            return first;
        }

        // `wake` is called from the sending thread, after the channel's lock is released,
        // for the first send that follows an Empty result. It may call back into the
        // channel; anything it throws is swallowed (see send).
        void set_waker(std::function<void()> wake) {
            std::lock_guard lock(core_->mutex);
            if (!waiter_) {
                waiter_ = std::make_unique<Waiter>();
                core_->waiters.push_back(waiter_.get());
            }
            waiter_->wake = std::move(wake);
        }

    private:
        friend class BroadcastChannel;
        Receiver(std::shared_ptr<Core> core, std::uint64_t next) : core_(std::move(core)), next_(next) {}

        std::shared_ptr<Core> core_;
        std::uint64_t next_;
        std::unique_ptr<Waiter> waiter_;
    };

    explicit BroadcastChannel(std::size_t capacity) : core_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}

    Receiver subscribe() {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        core_->listening.store(core_->receivers, std::memory_order_release);
        return Receiver(core_, core_->tail);
    }

    // Returns the number of receivers that were subscribed (0: nobody listens).
    std::size_t send(T message) {
        {
            // Nobody listens: nothing to keep. A receiver subscribing right now only
            // promises the messages sent after it, so skipping this one is correct.
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0) return 0;
        }
        auto shared = std::make_shared<const T>(std::move(message));
        // Copies, not the waiters themselves: a receiver may be dropped, or set a new
        // waker, as soon as the lock is released.
        std::vector<std::function<void()>> wakes;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(core_->mutex);
            core_->slots[core_->tail % core_->slots.size()] = std::move(shared);
            ++core_->tail;
            receivers = core_->receivers;
            for (Waiter* w : core_->waiters) {
                if (w->armed && w->wake) {
                    w->armed = false;
                    wakes.push_back(w->wake);
                }
            }
        }
        for (auto& wake : wakes) {
            // The message is already stored and the sender's work (a transfer, a block) is
            // committed: a waker that fails (its executor gone, memory short) must not make
            // the sender report a failure, nor keep the other receivers from being woken.
            // Such a receiver still finds the message on its next try_recv.
            try {
                wake();
            } catch (...) {
            }
        }
        return receivers;
    }

    // Whether anyone subscribed, read without the lock: a sender may skip building a
    // message nobody would receive. A receiver subscribing at that moment is promised only
    // what is sent after it subscribed.
    bool has_receivers() const { return core_->listening.load(std::memory_order_acquire) != 0; }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

    std::size_t capacity() const { return core_->slots.size(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace quiven
