#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace quiven {

// Raises the soft limit on open files to the hard limit (to the kernel's ceiling when the
// hard limit is unlimited). Returns what went wrong instead; nothing when it was already
// there or was raised.
std::optional<std::string> raise_open_file_limit();

// The soft limit on open files now (a very large number when it is unlimited).
std::size_t open_file_limit();

// How many client connections may be open at once with `file_limit` descriptors and
// `threads` io_contexts. Each io_context holds a few descriptors of its own (epoll, an
// eventfd, a timerfd); 64 more stay for the listener, the state file and its temporary,
// the logs and whatever the libraries open; and connections already chosen to be closed
// may still hold theirs for a moment (`closing_allowance`). With few descriptors, half of
// them go to connections.
std::size_t connection_cap(std::size_t file_limit, std::size_t threads);

// Connections chosen to be closed that may still hold their descriptors while new ones are
// taken in, for a cap of `cap`.
std::size_t closing_allowance(std::size_t cap);

class ConnectionRegistry;
class ConnectionLease;

// One accepted connection's place in the registry, held for the connection's life; the
// count of open connections drops when it is destroyed. The session serving it at a given
// moment holds a ConnectionLease on it.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }

    // Told to close to make room.
    bool chosen() const;

    // The registry's record of the connection (opaque here).
    struct Entry;

private:
    friend class ConnectionRegistry;
    friend class ConnectionLease;
    explicit ConnectionSlot(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void release();

    std::shared_ptr<Entry> entry_;
};

// A session's hold on its connection's slot: whether the connection is idle, busy, or
// waiting on its peer, and how to close it when it is chosen to make room. Only one lease
// holds a slot at a time (the sniff, then the session that serves the protocol); every member
// is called on the connection's own executor, the one the closer runs on. Without a slot it
// only keeps the idle flag.
//
// At the cap, a new connection is let in by closing one that holds its slot without use: the
// one idle the longest, else one stalled (no byte within `limits::first_byte_time_at_cap` of
// its accept, or nothing moved on its request for `limits::stalled_time_at_cap`).
class ConnectionLease {
public:
    using Clock = std::chrono::steady_clock;

    // `close` runs on `executor` when the connection is chosen while idle or stalled; chosen
    // while busy, it is only marked chosen and the session ends it once it is idle again.
    ConnectionLease(ConnectionSlot* slot, boost::asio::any_io_executor executor, std::function<void()> close);
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    // Nothing in flight: the connection waits for a request (HTTP/1.1) or has no open stream
    // (HTTP/2), and may be closed at once to make room. False when it was chosen already: the
    // caller ends the connection instead of waiting.
    bool enter_idle();
    // Work arrived. False when the connection was chosen to be closed meanwhile: the caller
    // then ends it itself as soon as what it holds is answered.
    bool leave_idle();
    bool idle() const { return idle_; }
    // Told to close to make room, as far as this executor has learnt.
    bool chosen() const;

    // Busy and waiting on the peer, which last moved the connection at `at` (a request's
    // bytes arrived, an HTTP/2 stream moved): stalled once `limits::stalled_time_at_cap`
    // passes without another call. One relaxed store; read only when a slot is wanted.
    void progress(Clock::time_point at);
    // Busy on our side (answering, or the peer taking an answer): never stalled.
    void working();

private:
    ConnectionSlot::Entry* entry_;
    bool idle_ = false;
};

// The client connections open across every worker, those of them that are idle (oldest
// idle first), and those held by a lease. The acceptor asks it about every new connection.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<ConnectionRegistry> create(std::size_t cap);

    // Room for one more connection, accepted at `now`: below the cap it is given at once; at
    // the cap a connection idle the longest, else a stalled one, is told to close and the new
    // one is let in, as long as no more than the closing allowance are still on their way
    // out. An empty slot means refused: nothing is idle or stalled, and the new connection is
    // to be closed at once.
    ConnectionSlot admit(Clock::time_point now = Clock::now());

    // Tells the connection idle the longest, else a stalled one, to close. False when none is.
    bool close_one(Clock::time_point now = Clock::now());

    std::size_t cap() const { return cap_; }
    std::size_t open() const;
    std::size_t idle() const;

private:
    friend class ConnectionSlot;
    friend class ConnectionLease;
    explicit ConnectionRegistry(std::size_t cap);

    struct Chosen;
    // An intrusive list through one of the entry's two links.
    struct List {
        ConnectionSlot::Entry* front = nullptr;
        ConnectionSlot::Entry* back = nullptr;
        std::size_t size = 0;
    };
    // Under mutex_: takes the oldest idle entry, else a stalled one, out of the lists and
    // marks it chosen.
    Chosen choose_locked(Clock::time_point now);
    static void tell_to_close(Chosen chosen);
    void unlink_all_locked(ConnectionSlot::Entry& entry);

    const std::size_t cap_;
    const std::size_t allowance_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;     // slots alive
    std::size_t closing_ = 0;  // slots alive that were told to close
    // Entries link themselves in and out. Idle: oldest idle at the front. Leased: every
    // leased entry not chosen, idle or not; those looked at for a stall and found moving go
    // to the back, so a search at the cap starts with the ones it has not seen lately.
    List idle_;
    List leased_;
};

}  // namespace quiven
