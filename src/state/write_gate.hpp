#pragma once

#include <pthread.h>

#include <cstdlib>

namespace quiven {

// Every operation that changes the ledger passes the gate shared, for its whole duration;
// a snapshot closes it (exclusive) while it copies, so the copy never sees half of an
// operation (a debit without its credit). Readers never touch it.
//
// A glibc rwlock that prefers writers: with the default (reader-preferring) kind a steady
// stream of ledger writes would keep a snapshot waiting for ever.
class WriteGate {
public:
    WriteGate() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
        pthread_rwlockattr_destroy(&attr);
    }
    ~WriteGate() { pthread_rwlock_destroy(&lock_); }
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    // Held by a ledger write. Not recursive: an operation must not pass the gate twice, or
    // a waiting snapshot would deadlock it.
    class Pass {
    public:
        explicit Pass(WriteGate& gate) : gate_(gate) { pthread_rwlock_rdlock(&gate_.lock_); }
        ~Pass() { pthread_rwlock_unlock(&gate_.lock_); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        WriteGate& gate_;
    };

    // Held by a snapshot while it copies: every write in progress has finished, no new one starts.
    class Closed {
    public:
        explicit Closed(WriteGate& gate) : gate_(gate) { pthread_rwlock_wrlock(&gate_.lock_); }
        ~Closed() { pthread_rwlock_unlock(&gate_.lock_); }
        Closed(const Closed&) = delete;
        Closed& operator=(const Closed&) = delete;

    private:
        WriteGate& gate_;
    };

private:
    pthread_rwlock_t lock_;
};

}  // namespace quiven
