#include "net/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
        : peer(kept(facts.peer, RequestFacts::max_route_bytes)),
          http_method(kept(facts.http_method, RequestFacts::max_http_method_bytes)),
          route(kept(facts.route, RequestFacts::max_route_bytes)) {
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

// A text from the wire (a path, an HTTP method) as a JSON string of printable ASCII: the
// JSON escapes for '"' and '\', percent-encoding for every other byte outside 0x20..0x7E,
// as a URL would write it. Bytes are not assumed to be UTF-8, so the line always is.
char* put_wire_text(char* out, std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    *out++ = '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = ch;
        } else if (c < 0x20 || c > 0x7E) {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        } else {
            *out++ = ch;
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
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = ch;
            continue;
        }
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

std::string reserved(std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    return s;
}

}  // namespace

std::size_t RequestLineFormatter::max_bytes(const RequestLine& line) {
    // Keys, punctuation, the time and the numbers take under 256 bytes.
    constexpr std::size_t fixed_bytes = 320;
    const std::size_t wire_bytes = std::min(line.peer.size(), RequestFacts::max_route_bytes) +
                                   std::min(line.http_method.size(), RequestFacts::max_http_method_bytes) +
                                   std::min(line.route.size(), RequestFacts::max_route_bytes);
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
    out = put(out, R"({"time":")");
    out = put(out, std::string_view(cached_text_, sizeof cached_text_));
    *out++ = '.';
    out = put_digits(out, static_cast<unsigned>((micros - second).count()), 6);
    out = put(out, R"(Z","peer":)");
    out = put_wire_text(out, line.peer, RequestFacts::max_route_bytes);
    out = put(out, R"(,"protocol":")");
    out = put(out, protocol_name(line.protocol));
    out = put(out, R"(","http_method":)");
    out = put_wire_text(out, line.http_method, RequestFacts::max_http_method_bytes);
    out = put(out, R"(,"route":)");
    out = put_wire_text(out, line.route, RequestFacts::max_route_bytes);
    out = put(out, R"(,"status":)");
    out = put_number(out, line.status);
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
    out = put_number(out, line.duration_us);
    if (line.dropped != 0) {
        out = put(out, R"(,"dropped":)");
        out = put_number(out, line.dropped);
    }
    return put(out, "}\n");
}

std::size_t RequestRecordQueue::record_bytes(const RequestFacts& facts) {
    return sizeof(RecordHeader) + RecordTexts(facts).bytes();
}

bool RequestRecordQueue::push(const RequestFacts& facts) {
    const RecordTexts texts(facts);
    const bool rpc_read = facts.rpc != nullptr && facts.rpc->read;
    const bool rpc_error = rpc_read && facts.rpc->error_code.has_value();
    RecordHeader header{
        .answered_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(facts.answered.time_since_epoch()).count(),
        .duration_us = facts.duration_us,
        .dropped = 0,
        .rpc_error = rpc_error ? *facts.rpc->error_code : 0,
        .status = facts.status,
        .peer_bytes = static_cast<std::uint16_t>(texts.peer.size()),
        .http_method_bytes = static_cast<std::uint16_t>(texts.http_method.size()),
        .route_bytes = static_cast<std::uint16_t>(texts.route.size()),
        .rpc_method_bytes = static_cast<std::uint16_t>(texts.rpc_method.size()),
        .rpc_id_bytes = static_cast<std::uint16_t>(texts.rpc_id.size()),
        .protocol = facts.protocol,
        .flags = static_cast<std::uint8_t>((rpc_read ? rpc_read_flag : 0) | (rpc_error ? rpc_error_flag : 0)),
    };
    const std::size_t bytes = sizeof header + texts.bytes();
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_ || pending_.size() + bytes > capacity_) {
            ++dropped_since_record_;
            ++dropped_total_;
            return false;
        }
        header.dropped = dropped_since_record_;
        dropped_since_record_ = 0;
        const std::size_t before = pending_.size();
        pending_.append(reinterpret_cast<const char*>(&header), sizeof header);
        pending_ += texts.peer;
        pending_ += texts.http_method;
        pending_ += texts.route;
        pending_ += texts.rpc_method;
        pending_ += texts.rpc_id;
        ++queued_;
        // Only the first record of a batch wakes the writer, which then lets the batch gather,
        // and the record that fills half the queue, which ends that wait early.
        wake = before == 0 || (before * 2 < capacity_ && pending_.size() * 2 >= capacity_);
    }
    if (wake) ready_.notify_one();
    return true;
}

bool RequestRecordQueue::read(std::string_view& records, RequestLine& line, std::chrono::nanoseconds steady_to_system) {
    RecordHeader header;
    if (records.size() < sizeof header) return false;
    std::memcpy(&header, records.data(), sizeof header);
    records.remove_prefix(sizeof header);
    const auto text = [&](std::uint16_t bytes) {
        const std::string_view t = records.substr(0, bytes);
        records.remove_prefix(t.size());
        return t;
    };
    line.time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(header.answered_ns) + steady_to_system));
    line.peer = text(header.peer_bytes);
    line.protocol = header.protocol;
    line.http_method = text(header.http_method_bytes);
    line.route = text(header.route_bytes);
    line.status = header.status;
    line.rpc_read = (header.flags & rpc_read_flag) != 0;
    line.rpc_method = text(header.rpc_method_bytes);
    line.rpc_id_json = text(header.rpc_id_bytes);
    line.rpc_error =
        (header.flags & rpc_error_flag) != 0 ? std::optional<std::int32_t>(header.rpc_error) : std::nullopt;
    line.duration_us = header.duration_us;
    line.dropped = header.dropped;
    return true;
}

std::uint64_t RequestRecordQueue::take(std::string& into, std::chrono::milliseconds batch_delay,
                                       const std::atomic<bool>& wake_for) {
    into.clear();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || !pending_.empty() || wake_for.load(); });
    if (!stopped_ && !pending_.empty() && batch_delay.count() > 0) {
        // Gathers a batch; a stop cuts the wait short, so does a queue half full.
        ready_.wait_for(lock, batch_delay, [&] { return stopped_ || pending_.size() * 2 >= capacity_; });
    }
    into.swap(pending_);
    return queued_;
}

void RequestRecordQueue::wake() {
    { const std::lock_guard lock(mutex_); }
    ready_.notify_all();
}

void RequestRecordQueue::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
}

bool RequestRecordQueue::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

bool RequestRecordQueue::stopped_and_empty() const {
    const std::lock_guard lock(mutex_);
    return stopped_ && pending_.empty();
}

std::uint64_t RequestRecordQueue::queued() const {
    const std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t RequestRecordQueue::dropped_total() const {
    const std::lock_guard lock(mutex_);
    return dropped_total_;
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
      queue_(capacity_bytes),
      lines_(line_buffer_bytes, '\0'),
      batch_(reserved(RequestRecordQueue::reserved_bytes)),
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
    std::string& batch = batch_;
    for (;;) {
        const std::uint64_t queued = queue_.take(batch, batch_delay_, reopen_wanted_);
        write_lines(batch);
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
        if (batch.empty() && queue_.stopped_and_empty()) return;
        // A batch from a burst may have grown large: its storage is not kept for the quiet times.
        if (batch.capacity() > 2 * default_capacity_bytes) std::string().swap(batch);
    }
}

void RequestLog::write_lines(std::string_view records) {
    if (records.empty()) return;
    // A record carries the steady time its answer was ready; the wall clock is read here, once
    // a batch, a few milliseconds after the answers at most. A line's time is the wall clock's
    // time of its answer unless the clock was set in between.
    using namespace std::chrono;
    const nanoseconds steady_to_system = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()) -
                                         duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    std::size_t used = 0;
    RequestLine line;
    while (RequestRecordQueue::read(records, line, steady_to_system)) {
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
