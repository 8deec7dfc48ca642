#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "state/ledger_state.hpp"

namespace quiven {

// Keeps the ledger in its state file (--state): saves on request, and every `interval`
// on a thread of its own when an interval is given, so no worker ever waits on the disk.
class StateKeeper {
public:
    StateKeeper(std::shared_ptr<LedgerState> state, std::string path, std::chrono::seconds interval);
    ~StateKeeper();
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // Ends the periodic saves, waiting for one in progress.
    void stop();

    // Saves now and logs one line naming the file; returns what went wrong instead.
    std::optional<std::string> save_and_log();

private:
    void run_periodic(std::chrono::seconds interval);

    std::shared_ptr<LedgerState> state_;
    const std::string path_;
    std::mutex save_mutex_;  // one save at a time: both write the same temporary file
    std::mutex stop_mutex_;
    std::condition_variable stop_wanted_;
    bool stopping_ = false;
    std::thread periodic_;
};

}  // namespace quiven
