#include "net/connection_registry.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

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
    explicit Entry(std::shared_ptr<ConnectionRegistry> r) : registry(std::move(r)) {}

    std::shared_ptr<ConnectionRegistry> registry;
    // Under the registry's mutex.
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool linked = false;
    bool chosen = false;
    boost::asio::any_io_executor executor;
    // On the connection's executor only.
    std::function<void()> close;
    bool idle_here = false;
};

struct ConnectionRegistry::Chosen {
    std::shared_ptr<ConnectionSlot::Entry> entry;
    boost::asio::any_io_executor executor;
};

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
        if (entry_->linked) registry.unlink_locked(*entry_);
        --registry.open_;
        if (entry_->chosen) --registry.closing_;
    }
    entry_->close = nullptr;
    entry_.reset();
}

void ConnectionSlot::set_closer(boost::asio::any_io_executor executor, std::function<void()> close) {
    if (!entry_) return;
    entry_->close = std::move(close);
    const std::lock_guard lock(entry_->registry->mutex_);
    entry_->executor = std::move(executor);
}

void ConnectionSlot::clear_closer() {
    if (entry_) entry_->close = nullptr;
}

void ConnectionSlot::enter_idle() {
    if (!entry_ || entry_->idle_here) return;
    entry_->idle_here = true;
    auto& registry = *entry_->registry;
    const std::lock_guard lock(registry.mutex_);
    if (!entry_->chosen && !entry_->linked) registry.link_locked(*entry_);
}

bool ConnectionSlot::leave_idle() {
    if (!entry_) return true;
    entry_->idle_here = false;
    auto& registry = *entry_->registry;
    const std::lock_guard lock(registry.mutex_);
    if (entry_->linked) registry.unlink_locked(*entry_);
    return !entry_->chosen;
}

bool ConnectionSlot::idle() const { return entry_ && entry_->idle_here; }

bool ConnectionSlot::chosen() const {
    if (!entry_) return false;
    const std::lock_guard lock(entry_->registry->mutex_);
    return entry_->chosen;
}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(std::size_t cap) {
    return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(cap));
}

ConnectionRegistry::ConnectionRegistry(std::size_t cap)
    : cap_(std::max<std::size_t>(cap, 1)), allowance_(closing_allowance(cap_)) {}

void ConnectionRegistry::link_locked(ConnectionSlot::Entry& entry) {
    entry.prev = back_;
    entry.next = nullptr;
    if (back_ != nullptr) {
        back_->next = &entry;
    } else {
        front_ = &entry;
    }
    back_ = &entry;
    entry.linked = true;
    ++idle_;
}

void ConnectionRegistry::unlink_locked(ConnectionSlot::Entry& entry) {
    if (entry.prev != nullptr) {
        entry.prev->next = entry.next;
    } else {
        front_ = entry.next;
    }
    if (entry.next != nullptr) {
        entry.next->prev = entry.prev;
    } else {
        back_ = entry.prev;
    }
    entry.prev = entry.next = nullptr;
    entry.linked = false;
    --idle_;
}

ConnectionRegistry::Chosen ConnectionRegistry::choose_oldest_locked() {
    ConnectionSlot::Entry* oldest = front_;
    if (oldest == nullptr) return {};
    unlink_locked(*oldest);
    oldest->chosen = true;
    ++closing_;
    return {oldest->shared_from_this(), oldest->executor};
}

void ConnectionRegistry::tell_to_close(Chosen chosen) {
    if (!chosen.entry || !chosen.executor) return;
    // The connection may have woken up, or ended, before this runs on its executor: then
    // it has seen that it was chosen (leave_idle) or cleared its closer, and nothing is done.
    boost::asio::post(chosen.executor, [entry = std::move(chosen.entry)] {
        if (!entry->idle_here || !entry->close) return;
        auto close = entry->close;
        close();
    });
}

ConnectionSlot ConnectionRegistry::admit() {
    auto entry = std::make_shared<ConnectionSlot::Entry>(shared_from_this());
    Chosen chosen;
    {
        const std::lock_guard lock(mutex_);
        // Connections told to close still hold their descriptors until they have closed.
        if (open_ >= cap_ + allowance_) return {};
        if (open_ - closing_ >= cap_) {
            chosen = choose_oldest_locked();
            if (!chosen.entry) return {};
        }
        ++open_;
    }
    tell_to_close(std::move(chosen));
    return ConnectionSlot(std::move(entry));
}

bool ConnectionRegistry::close_oldest_idle() {
    Chosen chosen;
    {
        const std::lock_guard lock(mutex_);
        chosen = choose_oldest_locked();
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
    return idle_;
}

}  // namespace quiven
