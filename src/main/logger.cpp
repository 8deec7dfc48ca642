/*
 * Turns spdlog messages into single text lines on standard output and makes that route the process
 * default. A message that passes the INFO threshold reaches the sink, which formats, writes and
 * flushes it before the logging call returns. The colour choice is read from the environment once,
 * at installation, and kept in the sink.
 */
#include "main/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "net/log.hpp"

namespace quiven {
namespace {

// Names stay within five characters, the width format_log_line pads to, so messages start in the
// same column.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "ERROR";
        default: return "INFO";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// Writes to stderr directly: logging from here would re-enter the sink while its mutex is held.
void report_write_failure(int error) {
    // The line is gone; say so where an operator may still look, and carry on serving.
    std::fprintf(stderr, "failed to write a log line to standard output: %s\n", std::strerror(error));
}

// base_sink holds its mutex around sink_it_ and flush_, so lines from several threads do not mix.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StdoutSink(bool colour) : colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line =
            format_log_line(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
        // Flushed per line: the banner goes through stdio too, and start-up lines must
        // reach a pipe or file while the server keeps running.
        errno = 0;
        // fwrite may only fill the stdio buffer, so a failed write can first show in fflush; both
        // results count.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
            report_write_failure(errno);
            std::clearerr(stdout);
        }
    }
    void flush_() override { std::fflush(stdout); }

private:
    bool colour_;
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour) {
    using namespace std::chrono;
    // Keeps the part below one second: 1,500,000 µs leaves 500000, printed as ".500000".
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);

    std::string out;
    // Fixed parts take 35 bytes, plus 17 of escapes with colour, so 64 normally spares a
    // reallocation.
    out.reserve(64 + message.size());
    auto it = std::back_inserter(out);
    if (colour) out += "\x1b[2m";
    fmt::format_to(it, "{:%Y-%m-%dT%H:%M:%S}.{:06}Z", utc, micros);
    if (colour) out += "\x1b[0m";
    out += ' ';
    if (colour) out += level_colour(level);
    // Padded apart from the escapes, which would otherwise count towards the width: "INFO" becomes
    // " INFO".
    fmt::format_to(it, "{:>5}", level_name(level));
    if (colour) out += "\x1b[0m";
    out += ' ';
    out += message;
    out += '\n';
    return out;
}

bool log_colour_enabled() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

void install_logger() {
    auto sink = std::make_shared<StdoutSink>(log_colour_enabled());
    auto logger = std::make_shared<spdlog::logger>("quiven", std::move(sink));
    logger->set_level(spdlog::level::info);
    // Called when logging throws, for instance on a formatting error; failed writes are reported
    // by the sink itself.
    logger->set_error_handler(
        [](const std::string& what) { std::fprintf(stderr, "failed to write a log line: %s\n", what.c_str()); });
    // The move empties the local pointer, so the logger is configured before this.
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_level(spdlog::level::info);
}

}  // namespace quiven
