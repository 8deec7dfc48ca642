#include "main/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "json/writer.hpp"

namespace quiven {

namespace {

constexpr std::string_view ellipsis = "\u2026";

void append_number(std::string& out, std::uint64_t n, int min_digits = 1) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (auto width = end - digits; width < min_digits; ++width) out += '0';
    out.append(digits, end);
}

// "2026-12-16T04:15:46.123456Z", computed from the civil calendar: gmtime_r takes glibc's
// time-zone lock, which every worker would contend for.
void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    append_number(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    out += '-';
    append_number(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_number(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_number(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
    out += ':';
    append_number(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    out += ':';
    append_number(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    out += '.';
    append_number(out, static_cast<std::uint64_t>(clock.subseconds().count()), 6);
    out += 'Z';
}

// A text from the wire (a path, an HTTP method) as a JSON string of printable ASCII: the
// JSON escapes for '"' and '\', percent-encoding for every other byte outside 0x20..0x7E,
// as a URL would write it. Bytes are not assumed to be UTF-8, so the line always is.
void append_wire_text(std::string& out, std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c > 0x7E) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    if (cut) out += ellipsis;
    out += '"';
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

void append_request_line(std::string& out, const RequestFacts& facts) {
    out += R"({"time":")";
    append_utc_time(out, facts.time);
    out += R"(","peer":)";
    append_wire_text(out, facts.peer, RequestFacts::max_route_bytes);
    out += R"(,"protocol":")";
    out += protocol_name(facts.protocol);
    out += R"(","http_method":)";
    append_wire_text(out, facts.http_method, RequestFacts::max_http_method_bytes);
    out += R"(,"route":)";
    append_wire_text(out, facts.route, RequestFacts::max_route_bytes);
    out += R"(,"status":)";
    append_number(out, facts.status);
    if (facts.rpc != nullptr && facts.rpc->read) {
        out += R"(,"rpc_method":)";
        // Parsed JSON text is UTF-8 and was cut at a character boundary.
        json::write_string(out, facts.rpc->method);
        out += R"(,"rpc_id":)";
        out += facts.rpc->id_json;
        if (facts.rpc->error_code) {
            out += R"(,"rpc_error":)";
            const std::int32_t code = *facts.rpc->error_code;
            if (code < 0) out += '-';
            append_number(out, code < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(code))
                                        : static_cast<std::uint64_t>(code));
        }
    }
    out += R"(,"duration_us":)";
    append_number(out, facts.duration_us);
}

bool RequestLineQueue::push(std::string_view open_line) {
    // Room for the closing brace, the line feed and a dropped count.
    constexpr std::size_t tail_bytes = 40;
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_ || pending_.size() + open_line.size() + tail_bytes > capacity_) {
            ++dropped_since_line_;
            ++dropped_total_;
            return false;
        }
        const std::size_t before = pending_.size();
        pending_ += open_line;
        if (dropped_since_line_ != 0) {
            pending_ += R"(,"dropped":)";
            append_number(pending_, dropped_since_line_);
            dropped_since_line_ = 0;
        }
        pending_ += "}\n";
        ++queued_;
        // Only the first line of a batch wakes the writer, which then lets the batch gather,
        // and the line that fills half the queue, which ends that wait early.
        wake = before == 0 || (before * 2 < capacity_ && pending_.size() * 2 >= capacity_);
    }
    if (wake) ready_.notify_one();
    return true;
}

std::uint64_t RequestLineQueue::take(std::string& into, std::chrono::milliseconds batch_delay,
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

void RequestLineQueue::wake() {
    { const std::lock_guard lock(mutex_); }
    ready_.notify_all();
}

void RequestLineQueue::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
}

bool RequestLineQueue::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

bool RequestLineQueue::stopped_and_empty() const {
    const std::lock_guard lock(mutex_);
    return stopped_ && pending_.empty();
}

std::uint64_t RequestLineQueue::queued() const {
    const std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t RequestLineQueue::dropped_total() const {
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
      writer_([this] { run(); }) {}

RequestLog::~RequestLog() {
    queue_.stop();
    writer_.join();
    if (!is_stdout_) ::close(fd_);
}

void RequestLog::record(const RequestFacts& facts) {
    // Each worker formats into its own buffer, kept for the next line; only the copy into the
    // queue is under the lock.
    thread_local std::string line;
    line.clear();
    append_request_line(line, facts);
    queue_.push(line);
}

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
    std::string batch;
    for (;;) {
        const std::uint64_t queued = queue_.take(batch, batch_delay_, reopen_wanted_);
        write_all(batch);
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
