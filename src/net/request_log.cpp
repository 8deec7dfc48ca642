#include "net/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace quiven {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// What a line's records say beyond their texts, copied into the queue as it is.
struct RecordHeader {
    std::int64_t answered_ns;
    std::uint64_t duration_us;
    std::uint64_t dropped;
    std::int32_t rpc_error;
    std::uint32_t status;
    std::uint16_t peer_bytes;
    std::uint16_t http_method_bytes;
    std::uint16_t route_bytes;
    std::uint16_t rpc_method_bytes;
    std::uint16_t rpc_id_bytes;
    RequestProtocol protocol;
    std::uint8_t flags;
};
static_assert(std::is_trivially_copyable_v<RecordHeader>);
constexpr std::uint8_t rpc_read_flag = 1;
constexpr std::uint8_t rpc_error_flag = 2;

// The texts of a record, after the header in this order. A text from the wire keeps one byte
// past its bound, so the formatter still sees that it was longer and ends it in "…". The
// JSON-RPC method and id come bounded already (note_rpc_call: at most a few hundred bytes).
struct RecordTexts {
    std::string_view peer;
    std::string_view http_method;
    std::string_view route;
    std::string_view rpc_method;
    std::string_view rpc_id;

    explicit RecordTexts(const RequestFacts& facts)
        : peer(kept(facts.request.peer, RequestFacts::max_route_bytes)),
          http_method(kept(facts.request.http_method, RequestFacts::max_http_method_bytes)),
          route(kept(facts.request.route, RequestFacts::max_route_bytes)) {
        if (facts.rpc != nullptr && facts.rpc->read) {
            rpc_method = kept(facts.rpc->method, 0xFFFF);
            rpc_id = kept(facts.rpc->id_json, 0xFFFF);
        }
    }
    std::size_t bytes() const {
        return peer.size() + http_method.size() + route.size() + rpc_method.size() + rpc_id.size();
    }
    static std::string_view kept(std::string_view text, std::size_t limit) {
        return text.substr(0, std::min<std::size_t>(limit + 1, 0xFFFF));
    }
};

char* put(char* out, std::string_view text) {
    // An empty view may have no data at all, which memcpy must not be given.
    if (text.empty()) return out;
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put_number(char* out, std::uint64_t n) { return std::to_chars(out, out + 20, n).ptr; }

char* put_digits(char* out, unsigned n, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    return out + width;
}

// The bytes a text is shown with as they are, per byte: the copying loops below look for the
// next byte outside them and copy the run before it whole, so that the usual text (an address,
// "POST", "/", a method name) costs one scan and one copy.
using ByteSet = std::array<bool, 256>;

// Printable ASCII but the two JSON escapes.
constexpr ByteSet wire_plain_bytes = [] {
    ByteSet plain{};
    for (int c = 0x20; c <= 0x7E; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// What JSON leaves as it is in a string: everything but '"', '\' and the control characters.
constexpr ByteSet json_plain_bytes = [] {
    ByteSet plain{};
    for (int c = 0x20; c <= 0xFF; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Copies the bytes from `from` up to the first one outside `plain` (or `end`), and returns where
// that one is.
inline const char* put_plain_run(char*& out, const char* from, const char* end, const ByteSet& plain) {
    const char* stop = from;
    while (stop != end && plain[static_cast<unsigned char>(*stop)]) ++stop;
    const auto bytes = static_cast<std::size_t>(stop - from);
    std::memcpy(out, from, bytes);
    out += bytes;
    return stop;
}

// A text from the wire (a path, an HTTP method) as a JSON string of printable ASCII: the
// JSON escapes for '"' and '\', percent-encoding for every other byte outside 0x20..0x7E,
// as a URL would write it. Bytes are not assumed to be UTF-8, so the line always is.
char* put_wire_text(char* out, std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    *out++ = '"';
    const char* end = text.data() + text.size();
    for (const char* at = put_plain_run(out, text.data(), end, wire_plain_bytes); at != end;
         at = put_plain_run(out, at + 1, end, wire_plain_bytes)) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = *at;
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
    }
    if (cut) out = put(out, ellipsis);
    *out++ = '"';
    return out;
}

// The same text as json::write_string: parsed JSON text is UTF-8, so only '"', '\' and the
// control characters are escaped.
char* put_json_string(char* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '"';
    const char* end = text.data() + text.size();
    for (const char* at = put_plain_run(out, text.data(), end, json_plain_bytes); at != end;
         at = put_plain_run(out, at + 1, end, json_plain_bytes)) {
        const auto c = static_cast<unsigned char>(*at);
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                out = put(out, "u00");
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0xF];
        }
    }
    *out++ = '"';
    return out;
}

std::string_view protocol_name(RequestProtocol protocol) {
    switch (protocol) {
        case RequestProtocol::http1: return "http/1.1";
        case RequestProtocol::h2c: return "h2c";
        case RequestProtocol::ws: return "ws";
    }
    return "http/1.1";
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

std::size_t RequestLineFormatter::max_bytes(const RequestLine& line) {
    // Keys, punctuation, the time and the numbers take under 256 bytes.
    constexpr std::size_t fixed_bytes = 320;
    const RequestSummary& request = line.request;
    const std::size_t wire_bytes = std::min(request.peer.size(), RequestFacts::max_route_bytes) +
                                   std::min(request.http_method.size(), RequestFacts::max_http_method_bytes) +
                                   std::min(request.route.size(), RequestFacts::max_route_bytes);
    return fixed_bytes + 3 * wire_bytes + 3 * ellipsis.size() + 6 * line.rpc_method.size() + line.rpc_id_json.size();
}

char* RequestLineFormatter::write(char* out, const RequestLine& line) {
    using namespace std::chrono;
    // "2026-12-16T04:15:46.123456Z", computed from the civil calendar (gmtime_r takes glibc's
    // time-zone lock) once a second.
    const auto micros = floor<microseconds>(line.time);
    const auto second = floor<seconds>(micros);
    if (!have_cached_ || second.time_since_epoch().count() != cached_second_) {
        const auto day = floor<days>(second);
        const year_month_day date{day};
        const hh_mm_ss clock{second - day};
        char* at = cached_text_;
        at = put_digits(at, static_cast<unsigned>(static_cast<int>(date.year())), 4);
        *at++ = '-';
        at = put_digits(at, static_cast<unsigned>(date.month()), 2);
        *at++ = '-';
        at = put_digits(at, static_cast<unsigned>(date.day()), 2);
        *at++ = 'T';
        at = put_digits(at, static_cast<unsigned>(clock.hours().count()), 2);
        *at++ = ':';
        at = put_digits(at, static_cast<unsigned>(clock.minutes().count()), 2);
        *at++ = ':';
        put_digits(at, static_cast<unsigned>(clock.seconds().count()), 2);
        cached_second_ = second.time_since_epoch().count();
        have_cached_ = true;
    }
    const RequestSummary& request = line.request;
    out = put(out, R"({"time":")");
    out = put(out, std::string_view(cached_text_, sizeof cached_text_));
    *out++ = '.';
    out = put_digits(out, static_cast<unsigned>((micros - second).count()), 6);
    out = put(out, R"(Z","peer":)");
    out = put_wire_text(out, request.peer, RequestFacts::max_route_bytes);
    out = put(out, R"(,"protocol":")");
    out = put(out, protocol_name(request.protocol));
    out = put(out, R"(","http_method":)");
    out = put_wire_text(out, request.http_method, RequestFacts::max_http_method_bytes);
    out = put(out, R"(,"route":)");
    out = put_wire_text(out, request.route, RequestFacts::max_route_bytes);
    out = put(out, R"(,"status":)");
    // Every HTTP status has three digits; to_chars would count them first.
    out = request.status >= 100 && request.status <= 999 ? put_digits(out, request.status, 3)
                                                         : put_number(out, request.status);
    if (line.rpc_read) {
        out = put(out, R"(,"rpc_method":)");
        out = put_json_string(out, line.rpc_method);
        out = put(out, R"(,"rpc_id":)");
        out = put(out, line.rpc_id_json);
        if (line.rpc_error) {
            out = put(out, R"(,"rpc_error":)");
            const std::int64_t code = *line.rpc_error;
            if (code < 0) *out++ = '-';
            out = put_number(out, static_cast<std::uint64_t>(code < 0 ? -code : code));
        }
    }
    out = put(out, R"(,"duration_us":)");
    out = put_number(out, request.duration_us);
    if (line.dropped != 0) {
        out = put(out, R"(,"dropped":)");
        out = put_number(out, line.dropped);
    }
    return put(out, "}\n");
}

namespace {

void make_room(RecordBuffer& buffer, std::size_t bytes) {
    if (buffer.capacity >= bytes) return;
    buffer.data = std::make_unique_for_overwrite<char[]>(bytes);
    buffer.capacity = bytes;
    buffer.size = 0;
}

}  // namespace

RequestRecordBatch::RequestRecordBatch(std::size_t lanes, std::size_t lane_bytes) : lanes_(lanes), rest_(lanes) {
    for (RecordBuffer& lane : lanes_) make_room(lane, lane_bytes);
}

bool RequestRecordBatch::empty() const {
    return std::all_of(rest_.begin(), rest_.end(), [](std::string_view rest) { return rest.empty(); });
}

bool RequestRecordBatch::next(RequestLine& line, std::chrono::nanoseconds steady_to_system) {
    // The lane whose next record was answered first: each lane is in its own time order already.
    std::string_view* earliest = nullptr;
    std::int64_t earliest_ns = 0;
    for (std::string_view& rest : rest_) {
        if (rest.size() < sizeof(RecordHeader)) continue;
        std::int64_t answered_ns = 0;
        std::memcpy(&answered_ns, rest.data() + offsetof(RecordHeader, answered_ns), sizeof answered_ns);
        if (earliest == nullptr || answered_ns < earliest_ns) {
            earliest = &rest;
            earliest_ns = answered_ns;
        }
    }
    if (earliest == nullptr) return false;
    std::string_view& records = *earliest;
    RecordHeader header;
    std::memcpy(&header, records.data(), sizeof header);
    records.remove_prefix(sizeof header);
    const auto text = [&](std::uint16_t bytes) {
        const std::string_view t = records.substr(0, bytes);
        records.remove_prefix(t.size());
        return t;
    };
    line.time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(header.answered_ns) + steady_to_system));
    RequestSummary& request = line.request;
    request.peer = text(header.peer_bytes);
    request.protocol = header.protocol;
    request.http_method = text(header.http_method_bytes);
    request.route = text(header.route_bytes);
    request.status = header.status;
    request.duration_us = header.duration_us;
    line.rpc_read = (header.flags & rpc_read_flag) != 0;
    line.rpc_method = text(header.rpc_method_bytes);
    line.rpc_id_json = text(header.rpc_id_bytes);
    line.rpc_error =
        (header.flags & rpc_error_flag) != 0 ? std::optional<std::int32_t>(header.rpc_error) : std::nullopt;
    line.dropped = header.dropped;
    return true;
}

RequestRecordQueue::RequestRecordQueue(std::size_t capacity_bytes, std::size_t lanes)
    : lane_count_(std::max<std::size_t>(lanes, 1)),
      lane_capacity_(capacity_bytes / lane_count_),
      lanes_(std::make_unique<Lane[]>(lane_count_)) {
    for (std::size_t i = 0; i < lane_count_; ++i) make_room(lanes_[i].pending, lane_capacity_);
}

RequestRecordQueue::Lane& RequestRecordQueue::own_lane() {
    // A thread's number, handed out at its first record: the workers, which start one after
    // another, get lanes of their own.
    static std::atomic<std::size_t> threads_seen{0};
    thread_local const std::size_t thread_number = threads_seen.fetch_add(1, std::memory_order_relaxed);
    return lanes_[thread_number % lane_count_];
}

std::size_t RequestRecordQueue::record_bytes(const RequestFacts& facts) {
    return sizeof(RecordHeader) + RecordTexts(facts).bytes();
}

bool RequestRecordQueue::push(const RequestFacts& facts) {
    const RecordTexts texts(facts);
    const RequestSummary& request = facts.request;
    const bool rpc_read = facts.rpc != nullptr && facts.rpc->read;
    const bool rpc_error = rpc_read && facts.rpc->error_code.has_value();
    RecordHeader header{
        .answered_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(facts.answered.time_since_epoch()).count(),
        .duration_us = request.duration_us,
        .dropped = 0,
        .rpc_error = rpc_error ? *facts.rpc->error_code : 0,
        .status = request.status,
        .peer_bytes = static_cast<std::uint16_t>(texts.peer.size()),
        .http_method_bytes = static_cast<std::uint16_t>(texts.http_method.size()),
        .route_bytes = static_cast<std::uint16_t>(texts.route.size()),
        .rpc_method_bytes = static_cast<std::uint16_t>(texts.rpc_method.size()),
        .rpc_id_bytes = static_cast<std::uint16_t>(texts.rpc_id.size()),
        .protocol = request.protocol,
        .flags = static_cast<std::uint8_t>((rpc_read ? rpc_read_flag : 0) | (rpc_error ? rpc_error_flag : 0)),
    };
    const std::size_t bytes = sizeof header + texts.bytes();
    Lane& lane = own_lane();
    std::size_t before = 0;
    std::size_t after = 0;
    {
        const std::lock_guard lock(lane.mutex);
        RecordBuffer& pending = lane.pending;
        before = pending.size;
        if (stopped_.load() || before + bytes > lane_capacity_) {
            ++lane.dropped_since_record;
            ++lane.dropped_total;
            return false;
        }
        header.dropped = lane.dropped_since_record;
        lane.dropped_since_record = 0;
        char* at = pending.data.get() + before;
        std::memcpy(at, &header, sizeof header);
        at += sizeof header;
        for (const std::string_view text : {texts.peer, texts.http_method, texts.route, texts.rpc_method, texts.rpc_id})
            at = put(at, text);
        after = before + bytes;
        pending.size = after;
        ++lane.queued;
    }
    // Only the first record of a lane's batch looks at the writer, which then lets the batch
    // gather, and the record that fills half the lane, which ends that wait early.
    const bool half_full = before * 2 < lane_capacity_ && after * 2 >= lane_capacity_;
    if (before == 0 || half_full) nudge(half_full);
    return true;
}

void RequestRecordQueue::nudge(bool half_full) {
    {
        const std::lock_guard lock(writer_mutex_);
        if (writer_ == Writer::waiting_for_records) {
            records_came_ = true;
        } else if (half_full && writer_ == Writer::gathering) {
            hurry_ = true;
        } else {
            return;
        }
    }
    writer_wanted_.notify_one();
}

bool RequestRecordQueue::any_pending() const {
    for (std::size_t i = 0; i < lane_count_; ++i) {
        const std::lock_guard lock(lanes_[i].mutex);
        if (lanes_[i].pending.size != 0) return true;
    }
    return false;
}

std::uint64_t RequestRecordQueue::take(RequestRecordBatch& into, std::chrono::milliseconds batch_delay,
                                       const std::atomic<bool>& wake_for) {
    {
        std::unique_lock lock(writer_mutex_);
        // Said before the lanes are looked at: a record queued after the look finds the writer
        // waiting and wakes it, one queued before is seen.
        writer_ = Writer::waiting_for_records;
        records_came_ = false;
        lock.unlock();
        bool records = any_pending();
        lock.lock();
        if (!records) {
            writer_wanted_.wait(lock, [&] { return records_came_ || stopped_.load() || wake_for.load(); });
            records = records_came_;
        }
        if (records && !stopped_.load() && batch_delay.count() > 0) {
            // Gathers a batch; a stop cuts the wait short, so does a lane half full.
            writer_ = Writer::gathering;
            hurry_ = false;
            writer_wanted_.wait_for(lock, batch_delay, [&] { return stopped_.load() || hurry_; });
        }
        writer_ = Writer::busy;
    }
    std::uint64_t queued = 0;
    if (into.lanes_.size() != lane_count_) {
        into.lanes_.resize(lane_count_);
        into.rest_.resize(lane_count_);
    }
    for (std::size_t i = 0; i < lane_count_; ++i) {
        RecordBuffer& taken = into.lanes_[i];
        make_room(taken, lane_capacity_);
        taken.size = 0;
        {
            const std::lock_guard lock(lanes_[i].mutex);
            std::swap(taken, lanes_[i].pending);
            queued += lanes_[i].queued;
        }
        into.rest_[i] = std::string_view(taken.data.get(), taken.size);
    }
    return queued;
}

void RequestRecordQueue::wake() {
    { const std::lock_guard lock(writer_mutex_); }
    writer_wanted_.notify_all();
}

void RequestRecordQueue::stop() {
    {
        const std::lock_guard lock(writer_mutex_);
        stopped_.store(true);
    }
    writer_wanted_.notify_all();
}

bool RequestRecordQueue::stopped_and_empty() const { return stopped_.load() && !any_pending(); }

std::uint64_t RequestRecordQueue::queued() const {
    std::uint64_t queued = 0;
    for (std::size_t i = 0; i < lane_count_; ++i) {
        const std::lock_guard lock(lanes_[i].mutex);
        queued += lanes_[i].queued;
    }
    return queued;
}

std::uint64_t RequestRecordQueue::dropped_total() const {
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < lane_count_; ++i) {
        const std::lock_guard lock(lanes_[i].mutex);
        dropped += lanes_[i].dropped_total;
    }
    return dropped;
}

Result<std::unique_ptr<RequestLog>, std::string> RequestLog::open(const std::string& path, std::size_t capacity_bytes,
                                                                  std::chrono::milliseconds batch_delay) {
    int fd = STDOUT_FILENO;
    if (path != "-") {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return tl::unexpected(error_text(errno));
    }
    return std::unique_ptr<RequestLog>(new RequestLog(path, fd, capacity_bytes, batch_delay));
}

RequestLog::RequestLog(std::string path, int fd, std::size_t capacity_bytes, std::chrono::milliseconds batch_delay)
    : path_(std::move(path)),
      fd_(fd),
      is_stdout_(path_ == "-"),
      batch_delay_(batch_delay),
      queue_(capacity_bytes, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_lanes)),
      lines_(line_buffer_bytes, '\0'),
      batch_(queue_.lanes(), queue_.lane_capacity()),
      writer_([this] { run(); }) {}

RequestLog::~RequestLog() {
    queue_.stop();
    writer_.join();
    if (!is_stdout_) ::close(fd_);
}

void RequestLog::record(const RequestFacts& facts) { queue_.push(facts); }

void RequestLog::reopen() {
    {
        const std::lock_guard lock(done_mutex_);
        ++reopens_asked_;
    }
    reopen_wanted_.store(true);
    queue_.wake();
}

void RequestLog::flush() {
    const std::uint64_t lines = queue_.queued();
    std::unique_lock lock(done_mutex_);
    const std::uint64_t reopens = reopens_asked_;
    done_changed_.wait(lock, [&] { return lines_done_ >= lines && reopens_done_ >= reopens; });
}

void RequestLog::run() {
    for (;;) {
        const std::uint64_t queued = queue_.take(batch_, batch_delay_, reopen_wanted_);
        const bool took_none = batch_.empty();
        write_lines(batch_);
        std::uint64_t reopens = 0;
        {
            const std::lock_guard lock(done_mutex_);
            reopens = reopens_asked_;
        }
        // The lines taken with the request went to the file it was asked about.
        if (reopen_wanted_.exchange(false)) reopen_now();
        {
            const std::lock_guard lock(done_mutex_);
            lines_done_ = queued;
            reopens_done_ = reopens;
        }
        done_changed_.notify_all();
        // Lines queued after this batch was taken, even after the stop, are still written.
        if (took_none && queue_.stopped_and_empty()) return;
    }
}

void RequestLog::write_lines(RequestRecordBatch& records) {
    if (records.empty()) return;
    // A record carries the steady time its answer was ready; the wall clock is read here, once
    // a batch, a few milliseconds after the answers at most. A line's time is the wall clock's
    // time of its answer unless the clock was set in between.
    using namespace std::chrono;
    const nanoseconds steady_to_system = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()) -
                                         duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    std::size_t used = 0;
    RequestLine line;
    while (records.next(line, steady_to_system)) {
        const std::size_t room = RequestLineFormatter::max_bytes(line);
        if (lines_.size() - used < room) {
            write_all(std::string_view(lines_.data(), used));
            used = 0;
            if (lines_.size() < room) lines_.resize(room);
        }
        used = static_cast<std::size_t>(formatter_.write(lines_.data() + used, line) - lines_.data());
    }
    write_all(std::string_view(lines_.data(), used));
}

void RequestLog::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Like a failed log line: lost, said once on standard error until writes work again.
            if (!write_failing_) {
                std::fprintf(stderr, "quiven-rpc-server: cannot write the request log '%s': %s\n", path_.c_str(),
                             n < 0 ? error_text(errno).c_str() : "nothing written");
            }
            write_failing_ = true;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    write_failing_ = false;
}

void RequestLog::reopen_now() {
    if (is_stdout_) return;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The old file stays in use: lines keep going somewhere rather than nowhere.
        std::fprintf(stderr, "quiven-rpc-server: cannot reopen the request log '%s': %s\n", path_.c_str(),
                     error_text(errno).c_str());
        return;
    }
    ::close(fd_);
    fd_ = fd;
}

}  // namespace quiven
