/*
 * Timed and requested saves both go through save_and_log(), whose lock makes them take turns; the
 * timer thread sleeps on a condition variable that stop() signals before joining.
 */
#include "main/state_keeper.hpp"

#include "net/log.hpp"
#include "state/state_file.hpp"

namespace quiven {

StateKeeper::StateKeeper(std::shared_ptr<LedgerState> state, std::string path, std::chrono::seconds interval)
    : state_(std::move(state)), path_(std::move(path)) {
    // Started in the body, once every member the thread uses is initialised; an interval of zero
    // or less starts none.
    if (interval.count() > 0) periodic_ = std::thread([this, interval] { run_periodic(interval); });
}

StateKeeper::~StateKeeper() { stop(); }

void StateKeeper::stop() {
    {
        // Without the lock, the change could fall between the waiter's check and its sleep, and
        // the wake-up would be lost.
        const std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wanted_.notify_all();
    if (periodic_.joinable()) periodic_.join();
}

std::optional<std::string> StateKeeper::save_and_log() {
    const std::lock_guard lock(save_mutex_);
    SnapshotSummary summary;
    if (auto error = save_state_file(*state_, path_, &summary)) return error;
    spdlog::info("💾 Ledger saved to {} ({} accounts, {} transactions, {} bytes)", path_, summary.accounts,
                 summary.transactions, summary.bytes);
    return std::nullopt;
}

void StateKeeper::run_periodic(std::chrono::seconds interval) {
    std::unique_lock lock(stop_mutex_);
    // False means the interval passed; a stop requested during a save is seen before the next
    // wait.
    while (!stop_wanted_.wait_for(lock, interval, [this] { return stopping_; })) {
        // Released so that stop() can set its flag during a save.
        lock.unlock();
        // A failed periodic save is reported and serving goes on; the previous file is intact.
        if (auto error = save_and_log()) spdlog::error("state save failed: {}", *error);
        lock.lock();
    }
}

}  // namespace quiven
