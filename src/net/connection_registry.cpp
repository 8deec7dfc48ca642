#include "net/connection_registry.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/limits.hpp"

namespace quiven {

namespace {

// Descriptors kept for the process itself: the listener, the state file and its temporary,
// the logs, and what the libraries open.
constexpr std::size_t reserved_descriptors = 64;
// Each io_context: its epoll instance, an eventfd to wake it and a timerfd.
constexpr std::size_t descriptors_per_context = 3;
constexpr std::size_t max_closing_allowance = 32;

std::string errno_text(int error) {
    const std::error_code ec(error, std::system_category());
    return fmt::format("{} (os error {})", ec.message(), error);
}

// What the kernel allows a process at most, for an unlimited hard limit.
rlim_t kernel_file_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    if (in >> n && n > 0) return static_cast<rlim_t>(n);
    return 1024 * 1024;
}

}  // namespace

std::optional<std::string> raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return fmt::format("cannot read the open-file limit: {}", errno_text(errno));
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_file_ceiling() : limit.rlim_max;
    if (limit.rlim_cur >= target) return std::nullopt;
    const rlimit raised{target, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return fmt::format("cannot raise the open-file limit from {} to {}: {}", limit.rlim_cur, target,
                           errno_text(errno));
    }
    return std::nullopt;
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t closing_allowance(std::size_t cap) { return std::clamp<std::size_t>(cap / 4, 1, max_closing_allowance); }

std::size_t connection_cap(std::size_t file_limit, std::size_t threads) {
    const std::size_t contexts = std::min<std::size_t>(threads, 1u << 20) + 1;
    const std::size_t kept = reserved_descriptors + descriptors_per_context * contexts + max_closing_allowance;
    if (file_limit / 2 > kept) return file_limit - kept;
    return std::max<std::size_t>(file_limit / 2, 1);
}

struct ConnectionSlot::Entry : std::enable_shared_from_this<Entry> {
    using Clock = std::chrono::steady_clock;
    struct Link {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        bool linked = false;
    };

    explicit Entry(std::shared_ptr<ConnectionRegistry> r) : registry(std::move(r)) {}

    // Whether the connection has been stalled since `now`: its peer last moved it so long ago.
    bool stalled(Clock::time_point now) const {
        return stalled_from.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
    }

    std::shared_ptr<ConnectionRegistry> registry;
    // Under the registry's mutex.
    Link idle_link;
    Link leased_link;
    bool chosen = false;
    // Where the connection runs, set by each lease and cleared when it ends: its own executor
    // (a strand for HTTP/2), and the context's executor under it, which the acceptor posts to.
    // The context's executor is held by value, so copying it from another thread touches
    // nothing shared; a strand wrapped in an any_io_executor is shared behind Asio's reference
    // count, so it is copied and dropped only on the connection's side.
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor context;
    // Written on the connection's executor, read by the registry when it looks for a stall:
    // from when the connection counts as stalled (a count of Clock ticks; the largest never).
    std::atomic<Clock::rep> stalled_from{std::numeric_limits<Clock::rep>::max()};
    // On the connection's executor only.
    std::function<void()> close;
    bool idle_here = false;
    bool chosen_here = false;
};

namespace {

using Entry = ConnectionSlot::Entry;
using Clock = std::chrono::steady_clock;

// Stalls looked at for one new connection at most: the search holds the registry's mutex.
constexpr std::size_t max_stall_checks = 64;

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

template <Entry::Link Entry::*link, class List>
void push_back(List& list, Entry& entry) {
    auto& l = entry.*link;
    l.prev = list.back;
    l.next = nullptr;
    if (list.back != nullptr) {
        (list.back->*link).next = &entry;
    } else {
        list.front = &entry;
    }
    list.back = &entry;
    l.linked = true;
    ++list.size;
}

template <Entry::Link Entry::*link, class List>
void unlink(List& list, Entry& entry) {
    auto& l = entry.*link;
    if (!l.linked) return;
    if (l.prev != nullptr) {
        (l.prev->*link).next = l.next;
    } else {
        list.front = l.next;
    }
    if (l.next != nullptr) {
        (l.next->*link).prev = l.prev;
    } else {
        list.back = l.prev;
    }
    l = {};
    --list.size;
}

}  // namespace

struct ConnectionRegistry::Chosen {
    std::shared_ptr<ConnectionSlot::Entry> entry;
    boost::asio::any_io_executor context;
};

namespace {

// The context's own executor under `executor`: the inner one of the strand an HTTP/2
// connection runs on, else `executor` itself.
boost::asio::any_io_executor context_of(const boost::asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace

ConnectionSlot::~ConnectionSlot() { release(); }

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (!entry_) return;
    auto& registry = *entry_->registry;
    {
        const std::lock_guard lock(registry.mutex_);
        registry.unlink_all_locked(*entry_);
        --registry.open_;
        if (entry_->chosen) --registry.closing_;
    }
    entry_->close = nullptr;
    entry_.reset();
}

bool ConnectionSlot::chosen() const {
    if (!entry_) return false;
    const std::lock_guard lock(entry_->registry->mutex_);
    return entry_->chosen;
}

ConnectionLease::ConnectionLease(ConnectionSlot* slot, boost::asio::any_io_executor executor,
                                 std::function<void()> close)
    : entry_(slot != nullptr ? slot->entry_.get() : nullptr) {
    if (entry_ == nullptr) return;
    entry_->close = std::move(close);
    auto context = context_of(executor);
    auto& registry = *entry_->registry;
    const std::lock_guard lock(registry.mutex_);
    entry_->executor = std::move(executor);
    entry_->context = std::move(context);
    if (!entry_->chosen) push_back<&Entry::leased_link>(registry.leased_, *entry_);
}

ConnectionLease::~ConnectionLease() {
    if (entry_ == nullptr) return;
    entry_->close = nullptr;
    entry_->idle_here = false;
    // The executor goes with the lease, here on the connection's side: a closer still on its
    // way then finds the connection ended, and the entry, which the acceptor's thread may be
    // the last to hold, keeps nothing shared.
    boost::asio::any_io_executor executor;
    {
        auto& registry = *entry_->registry;
        const std::lock_guard lock(registry.mutex_);
        registry.unlink_all_locked(*entry_);
        executor = std::move(entry_->executor);
        entry_->executor = nullptr;
    }
}

bool ConnectionLease::enter_idle() {
    if (entry_ == nullptr) {
        idle_ = true;
        return true;
    }
    if (idle_) return true;
    if (entry_->chosen_here) return false;
    auto& registry = *entry_->registry;
    const std::lock_guard lock(registry.mutex_);
    if (entry_->chosen) return false;
    idle_ = entry_->idle_here = true;
    push_back<&Entry::idle_link>(registry.idle_, *entry_);
    return true;
}

bool ConnectionLease::leave_idle() {
    const bool was_idle = idle_;
    idle_ = false;
    if (entry_ == nullptr) return true;
    entry_->idle_here = false;
    entry_->stalled_from.store(std::numeric_limits<Clock::rep>::max(), std::memory_order_relaxed);
    if (was_idle) {
        auto& registry = *entry_->registry;
        const std::lock_guard lock(registry.mutex_);
        unlink<&Entry::idle_link>(registry.idle_, *entry_);
        if (entry_->chosen) entry_->chosen_here = true;
    }
    return !entry_->chosen_here;
}

bool ConnectionLease::chosen() const { return entry_ != nullptr && entry_->chosen_here; }

void ConnectionLease::progress(Clock::time_point at) {
    if (entry_ == nullptr) return;
    entry_->stalled_from.store(ticks(at + limits::stalled_time_at_cap), std::memory_order_relaxed);
}

void ConnectionLease::working() {
    if (entry_ == nullptr) return;
    entry_->stalled_from.store(std::numeric_limits<Clock::rep>::max(), std::memory_order_relaxed);
}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(std::size_t cap) {
    return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(cap));
}

ConnectionRegistry::ConnectionRegistry(std::size_t cap)
    : cap_(std::max<std::size_t>(cap, 1)), allowance_(closing_allowance(cap_)) {}

void ConnectionRegistry::unlink_all_locked(ConnectionSlot::Entry& entry) {
    unlink<&Entry::idle_link>(idle_, entry);
    unlink<&Entry::leased_link>(leased_, entry);
}

ConnectionRegistry::Chosen ConnectionRegistry::choose_locked(Clock::time_point now) {
    Entry* victim = idle_.front;
    // Nothing idle: a stalled connection, looking first at those not looked at lately. One
    // found moving goes to the back.
    for (std::size_t checked = 0; victim == nullptr && checked < max_stall_checks && leased_.front != nullptr;
         ++checked) {
        Entry* first = leased_.front;
        if (first->stalled(now)) {
            victim = first;
            break;
        }
        unlink<&Entry::leased_link>(leased_, *first);
        push_back<&Entry::leased_link>(leased_, *first);
    }
    if (victim == nullptr) return {};
    unlink_all_locked(*victim);
    victim->chosen = true;
    ++closing_;
    return {victim->shared_from_this(), victim->context};
}

void ConnectionRegistry::tell_to_close(Chosen chosen) {
    if (!chosen.entry || !chosen.context) return;
    // On the connection's executor, its state is looked at again: it may have woken up,
    // moved, or ended before this runs. Idle or still stalled, it is closed; busy, it learns
    // that it was chosen and ends itself once it is idle again; ended, nothing is done. The
    // way there goes through the context, where the connection's own executor is picked up.
    boost::asio::post(chosen.context, [entry = std::move(chosen.entry)]() mutable {
        boost::asio::any_io_executor executor;
        {
            const std::lock_guard lock(entry->registry->mutex_);
            executor = entry->executor;
        }
        if (!executor) return;
        boost::asio::dispatch(executor, [entry = std::move(entry)] {
            entry->chosen_here = true;
            if (!entry->close) return;
            if (!entry->idle_here && !entry->stalled(Clock::now())) return;
            auto close = entry->close;
            close();
        });
    });
}

ConnectionSlot ConnectionRegistry::admit(Clock::time_point now) {
    auto entry = std::make_shared<ConnectionSlot::Entry>(shared_from_this());
    // Until its first bytes arrive, the connection stalls from its accept on.
    entry->stalled_from.store(ticks(now + limits::first_byte_time_at_cap), std::memory_order_relaxed);
    Chosen chosen;
    {
        const std::lock_guard lock(mutex_);
        // Connections told to close still hold their descriptors until they have closed.
        if (open_ >= cap_ + allowance_) return {};
        if (open_ - closing_ >= cap_) {
            chosen = choose_locked(now);
            if (!chosen.entry) return {};
        }
        ++open_;
    }
    tell_to_close(std::move(chosen));
    return ConnectionSlot(std::move(entry));
}

bool ConnectionRegistry::close_one(Clock::time_point now) {
    Chosen chosen;
    {
        const std::lock_guard lock(mutex_);
        chosen = choose_locked(now);
    }
    if (!chosen.entry) return false;
    tell_to_close(std::move(chosen));
    return true;
}

std::size_t ConnectionRegistry::open() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ConnectionRegistry::idle() const {
    const std::lock_guard lock(mutex_);
    return idle_.size;
}

}  // namespace quiven
