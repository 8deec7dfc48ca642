#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "handlers/rpc_call_record.hpp"
#include "types/result.hpp"

namespace quiven {

enum class RequestProtocol : std::uint8_t { http1, h2c, ws };

// The facts of one served request as a worker hands them to the log. The texts are borrowed:
// the queue copies them (each cut to what its line can show).
struct RequestFacts {
    // When the answer was ready. The steady clock is the one the duration is measured with;
    // the writer turns it into the time of day.
    std::chrono::steady_clock::time_point answered;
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

// One line of the request log as the writer formats it from a queued record. A peer, method
// or route longer than its bound (max_route_bytes, max_http_method_bytes) is cut there.
struct RequestLine {
    std::chrono::system_clock::time_point time;
    std::string_view peer;
    RequestProtocol protocol = RequestProtocol::http1;
    std::string_view http_method;
    std::string_view route;
    unsigned status = 0;
    bool rpc_read = false;
    // The method as read (cut at a character boundary), and the id as JSON text.
    std::string_view rpc_method;
    std::string_view rpc_id_json;
    std::optional<std::int32_t> rpc_error;
    std::uint64_t duration_us = 0;
    // Lines lost just before this one.
    std::uint64_t dropped = 0;
};

// Writes whole lines, a JSON object and a line feed each. Keys, always in this order: time,
// peer, protocol, http_method, route, status, then rpc_method, rpc_id and rpc_error when
// there are ones, duration_us, then dropped when lines were lost. Lines come in time order
// mostly, so the date and time to the second are kept from the previous line.
class RequestLineFormatter {
public:
    // The most bytes write() can put down for `line`.
    static std::size_t max_bytes(const RequestLine& line);
    // Writes the line at `out` (room for max_bytes(line)) and returns its end.
    char* write(char* out, const RequestLine& line);

private:
    std::int64_t cached_second_ = 0;
    bool have_cached_ = false;
    // "2026-12-16T04:15:46"
    char cached_text_[19] = {};
};

// Requests waiting for the writer as small binary records (fixed fields, then the texts
// copied), bounded in bytes. A record that does not fit is dropped and counted, never waited
// for; the next record that fits carries how many went before it.
class RequestRecordQueue {
public:
    // Storage for this many bytes of records is taken up front, in the queue and in each batch
    // the writer takes, so that a worker's record costs no allocation until a burst passes it.
    static constexpr std::size_t reserved_bytes = 64 * 1024;

    explicit RequestRecordQueue(std::size_t capacity_bytes) : capacity_(capacity_bytes) {
        pending_.reserve(std::min(capacity_, reserved_bytes));
    }

    // The bytes `facts` takes in the queue.
    static std::size_t record_bytes(const RequestFacts& facts);
    // Copies the record in. Returns false when it was dropped.
    bool push(const RequestFacts& facts);
    // Waits until there are records, a stop or `wake_for` is set, then moves the records into
    // `into` (emptied first) and returns how many have been queued in all so far. After
    // stop() it waits no longer. `batch_delay` lets records gather after the first one
    // arrives, so a busy server wakes the writer a few hundred times a second, not per request.
    std::uint64_t take(std::string& into, std::chrono::milliseconds batch_delay, const std::atomic<bool>& wake_for);
    // Reads the first record of `records` (as take() gives them) into `line`, whose texts then
    // point into `records`, and moves past it. False when there are none left. The time of
    // day is the record's steady time plus `steady_to_system`.
    static bool read(std::string_view& records, RequestLine& line, std::chrono::nanoseconds steady_to_system);
    void wake();
    void stop();
    bool stopped() const;
    // Stopped, with every record taken: the writer may end.
    bool stopped_and_empty() const;
    std::uint64_t queued() const;
    std::uint64_t dropped_total() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::string pending_;
    const std::size_t capacity_;
    std::uint64_t dropped_since_record_ = 0;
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
    // The writer's buffer of formatted lines: a batch goes out in writes of up to this much.
    static constexpr std::size_t line_buffer_bytes = 64 * 1024;

    // Opens FILE for appending (created when missing) and starts the writer; returns the
    // system's reason when it cannot be opened.
    static Result<std::unique_ptr<RequestLog>, std::string> open(
        const std::string& path, std::size_t capacity_bytes = default_capacity_bytes,
        std::chrono::milliseconds batch_delay = default_batch_delay);
    // Writes what is queued, then closes the file.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // From any worker: queues the request's record, or counts it dropped. The writer formats it.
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
    // Formats the records taken into lines and writes them.
    void write_lines(std::string_view records);
    void write_all(std::string_view bytes);
    void reopen_now();

    const std::string path_;
    int fd_;
    const bool is_stdout_;
    const std::chrono::milliseconds batch_delay_;
    RequestRecordQueue queue_;
    // The writer's: lines are formatted here and written when it is nearly full.
    RequestLineFormatter formatter_;
    std::string lines_;
    // The records the writer took. take() swaps it with the queue's storage, and both keep room
    // for a batch; set up before the writer starts, so that it allocates nothing once running.
    std::string batch_;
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
