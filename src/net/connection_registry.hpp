#pragma once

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

// One accepted connection's place in the registry, held for the connection's life; the
// count of open connections drops when it is destroyed. Every member is called on the
// connection's own executor (the one given to set_closer).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }

    // How the session ends the connection when it is chosen while idle: `close` runs on
    // `executor`, only while the connection is still marked idle. Cleared by clear_closer(),
    // which the session calls before it goes away.
    void set_closer(boost::asio::any_io_executor executor, std::function<void()> close);
    void clear_closer();

    // Nothing in flight: the connection waits for a request (HTTP/1.1) or has no open stream
    // (HTTP/2), and may be closed to make room for a new one.
    void enter_idle();
    // Work arrived. False when the connection was chosen to be closed meanwhile: the caller
    // then ends it itself as soon as what it holds is answered.
    bool leave_idle();
    bool idle() const;
    // Told to close to make room (while idle).
    bool chosen() const;

private:
    friend class ConnectionRegistry;
    struct Entry;
    explicit ConnectionSlot(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void release();

    std::shared_ptr<Entry> entry_;
};

// The client connections open across every worker, and those of them that are idle, oldest
// idle first. The acceptor asks it about every new connection.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    static std::shared_ptr<ConnectionRegistry> create(std::size_t cap);

    // Room for one more connection: below the cap it is given at once; at the cap the
    // connection idle the longest is told to close and the new one is let in, as long as
    // no more than the closing allowance are still on their way out. An empty slot means
    // refused: nothing is idle, and the new connection is to be closed at once.
    ConnectionSlot admit();

    // Tells the connection idle the longest to close. False when none is idle.
    bool close_oldest_idle();

    std::size_t cap() const { return cap_; }
    std::size_t open() const;
    std::size_t idle() const;

private:
    friend class ConnectionSlot;
    explicit ConnectionRegistry(std::size_t cap);

    struct Chosen;
    // Under mutex_: takes the oldest idle entry out of the list and marks it chosen.
    Chosen choose_oldest_locked();
    static void tell_to_close(Chosen chosen);
    void link_locked(ConnectionSlot::Entry& entry);
    void unlink_locked(ConnectionSlot::Entry& entry);

    const std::size_t cap_;
    const std::size_t allowance_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;     // slots alive
    std::size_t closing_ = 0;  // slots alive that were told to close
    std::size_t idle_ = 0;
    // The idle list, oldest idle at the front; entries link themselves in and out.
    ConnectionSlot::Entry* front_ = nullptr;
    ConnectionSlot::Entry* back_ = nullptr;
};

}  // namespace quiven
