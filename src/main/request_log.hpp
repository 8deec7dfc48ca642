#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "handlers/rpc_call_record.hpp"
#include "types/result.hpp"

namespace quiven {

enum class RequestProtocol : std::uint8_t { http1, h2c, ws };

// The facts of one served request, as one line of the request log says them.
struct RequestFacts {
    std::chrono::system_clock::time_point time;
    std::string_view peer;
    RequestProtocol protocol = RequestProtocol::http1;
    std::string_view http_method;
    std::string_view route;
    unsigned status = 0;
    // Null, or not `read`, when no JSON-RPC request was read.
    const RpcCallRecord* rpc = nullptr;
    std::uint64_t duration_us = 0;

    // Longer texts are cut there (and end in "…"): a line stays small whatever the client sent.
    static constexpr std::size_t max_route_bytes = 256;
    static constexpr std::size_t max_http_method_bytes = 32;
};

// Appends one line's JSON object without its closing brace and line feed, which the queue
// adds after the dropped count, when there is one. Keys, always in this order:
// time, peer, protocol, http_method, route, status, then rpc_method, rpc_id and rpc_error
// when there are ones, duration_us.
void append_request_line(std::string& out, const RequestFacts& facts);

// Lines waiting for the writer, bounded in bytes. A line that does not fit is dropped and
// counted, never waited for; the next line that fits says how many went before it.
class RequestLineQueue {
public:
    explicit RequestLineQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    // `open_line` as append_request_line writes it. Returns false when it was dropped.
    bool push(std::string_view open_line);
    // Waits until there are lines, a stop or `wake_for` is set, then moves the lines into
    // `into` (emptied first) and returns how many lines have been queued in all so far.
    // After stop() it waits no longer. `batch_delay` lets lines gather after the first one
    // arrives, so a busy server wakes the writer a few hundred times a second, not per line.
    std::uint64_t take(std::string& into, std::chrono::milliseconds batch_delay, const std::atomic<bool>& wake_for);
    void wake();
    void stop();
    bool stopped() const;
    // Stopped, with every line taken: the writer may end.
    bool stopped_and_empty() const;
    std::uint64_t queued() const;
    std::uint64_t dropped_total() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::string pending_;
    const std::size_t capacity_;
    std::uint64_t dropped_since_line_ = 0;
    std::uint64_t dropped_total_ = 0;
    std::uint64_t queued_ = 0;
    bool stopped_ = false;
};

// --log-requests FILE: one JSON line per request served, written by a thread of its own so
// that no worker waits on the disk. FILE "-" is standard output.
class RequestLog {
public:
    static constexpr std::size_t default_capacity_bytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds default_batch_delay{5};

    // Opens FILE for appending (created when missing) and starts the writer; returns the
    // system's reason when it cannot be opened.
    static Result<std::unique_ptr<RequestLog>, std::string> open(
        const std::string& path, std::size_t capacity_bytes = default_capacity_bytes,
        std::chrono::milliseconds batch_delay = default_batch_delay);
    // Writes what is queued, then closes the file.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // From any worker: formats the line and queues it, or counts it dropped.
    void record(const RequestFacts& facts);
    // Asks the writer to open FILE again (after the lines queued so far), so that a file
    // renamed away is left behind for good: rotation on SIGHUP. Nothing to do for "-".
    void reopen();
    // Returns once every line queued before the call, and a reopen asked for before it, is done.
    void flush();
    std::uint64_t dropped_total() const { return queue_.dropped_total(); }

private:
    RequestLog(std::string path, int fd, std::size_t capacity_bytes, std::chrono::milliseconds batch_delay);
    void run();
    void write_all(std::string_view bytes);
    void reopen_now();

    const std::string path_;
    int fd_;
    const bool is_stdout_;
    const std::chrono::milliseconds batch_delay_;
    RequestLineQueue queue_;
    std::atomic<bool> reopen_wanted_{false};
    bool write_failing_ = false;
    std::mutex done_mutex_;
    std::condition_variable done_changed_;
    std::uint64_t lines_done_ = 0;
    std::uint64_t reopens_asked_ = 0;
    std::uint64_t reopens_done_ = 0;
    std::thread writer_;
};

}  // namespace quiven
