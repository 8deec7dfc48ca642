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
#include <vector>

#include "handlers/rpc_call_record.hpp"
#include "types/result.hpp"

namespace quiven {

enum class RequestProtocol : std::uint8_t { http1, h2c, ws };

// What a request's line says of the request itself: the same for the facts a worker hands
// over and for the line the writer formats from them.
struct RequestSummary {
    std::string_view peer;
    RequestProtocol protocol = RequestProtocol::http1;
    std::string_view http_method;
    std::string_view route;
    unsigned status = 0;
    std::uint64_t duration_us = 0;
};

// The facts of one served request as a worker hands them to the log. The texts are borrowed:
// the queue copies them (each cut to what its line can show).
struct RequestFacts {
    // When the answer was ready. The steady clock is the one the duration is measured with;
    // the writer turns it into the time of day.
    std::chrono::steady_clock::time_point answered;
    RequestSummary request;
    // Null, or not `read`, when no JSON-RPC request was read.
    const RpcCallRecord* rpc = nullptr;

    // Longer texts are cut there (and end in "…"): a line stays small whatever the client sent.
    static constexpr std::size_t max_route_bytes = 256;
    static constexpr std::size_t max_http_method_bytes = 32;
};

// One line of the request log as the writer formats it from a queued record. A peer, method
// or route longer than its bound (max_route_bytes, max_http_method_bytes) is cut there.
struct RequestLine {
    std::chrono::system_clock::time_point time;
    RequestSummary request;
    bool rpc_read = false;
    // The method as read (cut at a character boundary), and the id as JSON text.
    std::string_view rpc_method;
    std::string_view rpc_id_json;
    std::optional<std::int32_t> rpc_error;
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

// Storage for a lane's records: taken whole once, written without being cleared first, and
// handed between a lane and the writer's batch by swapping.
struct RecordBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

// The records the writer took from a RequestRecordQueue, one run per lane, each in the order
// its lane queued them. next() hands them out merged by the time of their answers, so that
// lines from several workers still come in time order within a batch.
class RequestRecordBatch {
public:
    // Room for `lanes` lanes of `lane_bytes` each; take() makes room for its lanes itself when
    // there is not.
    explicit RequestRecordBatch(std::size_t lanes = 0, std::size_t lane_bytes = 0);

    bool empty() const;
    // Reads the earliest record left into `line`, whose texts then point into the batch, and
    // moves past it. False when there are none left. The time of day is the record's steady
    // time plus `steady_to_system`.
    bool next(RequestLine& line, std::chrono::nanoseconds steady_to_system);

private:
    friend class RequestRecordQueue;

    std::vector<RecordBuffer> lanes_;
    // What next() has not read yet of each lane.
    std::vector<std::string_view> rest_;
};

// Requests waiting for the writer as small binary records (fixed fields, then the texts
// copied), bounded in bytes. Each worker queues into a lane of its own (a thread keeps its
// lane for good; with more threads than lanes some share one), behind a lock that only the
// writer's take() contends for: workers share no lock, no counter and no cache line while
// they queue. A record that does not fit in its lane is dropped and counted, never waited
// for; the lane's next record that fits carries how many went before it.
class RequestRecordQueue {
public:
    // `capacity_bytes` is shared out evenly between the lanes.
    explicit RequestRecordQueue(std::size_t capacity_bytes, std::size_t lanes = 1);

    std::size_t lanes() const { return lane_count_; }
    // What each lane holds at most, for the writer's RequestRecordBatch. Each lane's storage
    // (and that of the batch the writer swaps with it) is taken whole up front: a worker's
    // record never allocates, and the pages a quiet lane never reaches are never touched.
    std::size_t lane_capacity() const { return lane_capacity_; }

    // The bytes `facts` takes in the queue.
    static std::size_t record_bytes(const RequestFacts& facts);
    // Copies the record into the calling thread's lane. Returns false when it was dropped.
    bool push(const RequestFacts& facts);
    // Waits until there are records, a stop or `wake_for` is set, then swaps every lane's
    // records into `into` (emptied first) and returns how many have been queued in all so far.
    // After stop() it waits no longer. `batch_delay` lets records gather after the first one
    // arrives, so a busy server wakes the writer a few hundred times a second, not per request;
    // a lane half full ends that wait early.
    std::uint64_t take(RequestRecordBatch& into, std::chrono::milliseconds batch_delay,
                       const std::atomic<bool>& wake_for);
    void wake();
    void stop();
    bool stopped() const { return stopped_.load(); }
    // Stopped, with every record taken: the writer may end.
    bool stopped_and_empty() const;
    std::uint64_t queued() const;
    std::uint64_t dropped_total() const;

private:
    struct alignas(64) Lane {
        mutable std::mutex mutex;
        RecordBuffer pending;
        std::uint64_t dropped_since_record = 0;
        std::uint64_t dropped_total = 0;
        std::uint64_t queued = 0;
    };
    // What the writer is doing, as the workers need to know it to wake it: only the first
    // record in an empty lane looks, and only while the writer waits for records does it call.
    enum class Writer : std::uint8_t { busy, waiting_for_records, gathering };

    Lane& own_lane();
    bool any_pending() const;
    // The first record went into an empty lane; `half_full`: a record filled a lane to half.
    void nudge(bool half_full);

    const std::size_t lane_count_;
    const std::size_t lane_capacity_;
    const std::unique_ptr<Lane[]> lanes_;
    std::atomic<bool> stopped_{false};
    std::mutex writer_mutex_;
    std::condition_variable writer_wanted_;
    Writer writer_ = Writer::busy;
    bool records_came_ = false;
    bool hurry_ = false;
};

// --log-requests FILE: one JSON line per request served, written by a thread of its own so
// that no worker waits on the disk. FILE "-" is standard output.
class RequestLog {
public:
    // Shared out between the lanes: one per logical processor (as many as there are workers by
    // default), at most max_lanes.
    static constexpr std::size_t default_capacity_bytes = 1024 * 1024;
    static constexpr std::size_t max_lanes = 64;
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
    void write_lines(RequestRecordBatch& records);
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
    // The records the writer took. take() swaps its lanes with the queue's, and both have room
    // for a full lane; set up before the writer starts, so that it allocates nothing once running.
    RequestRecordBatch batch_;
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
