#pragma once

// Drives an HTTP/2 codec with arbitrary bytes after the client preface, the way the
// connection does: feed, answer what is complete, drain, and let time pass. Shared by the
// libFuzzer target and the corpus replay, so that both check the same rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "net/http2_codec.hpp"
#include "net/limits.hpp"

namespace quiven::fuzz {

// What one input broke, or nullptr.
inline const char* drive_http2_codec(std::string_view input) {
    using namespace std::chrono_literals;
    auto now = Http2Codec::Clock::time_point{} + 1h;
    Http2Codec codec([&now] { return now; });
    codec.feed("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    // The first byte sets how the rest is cut into reads, so frames also arrive in pieces.
    std::size_t piece = input.empty() ? 1 : 1 + static_cast<std::uint8_t>(input[0]) * 16;
    if (!input.empty()) input.remove_prefix(1);
    std::string out;
    while (!input.empty()) {
        const std::string_view bytes = input.substr(0, piece);
        input.remove_prefix(bytes.size());
        if (codec.want_read()) codec.feed(bytes);
        codec.answer_ready(
            [](const HttpRequest& request, HttpResponse& response) { response = text_response(200, request.body); });
        out.clear();
        if (!codec.drain(out, std::numeric_limits<std::size_t>::max())) break;
        if (codec.held_body_bytes() > static_cast<std::size_t>(limits::http2_connection_body_budget_bytes)) {
            return "held request bodies passed the connection budget";
        }
        now += 7s;
        codec.expire();
    }
    now += limits::request_timeout + limits::write_timeout;
    codec.expire();
    out.clear();
    // A session that is over keeps its streams until it is deleted; one still reading must not.
    if (codec.drain(out, std::numeric_limits<std::size_t>::max()) && codec.want_read() && codec.open_streams() != 0) {
        return "a stream outlived its deadline";
    }
    return nullptr;
}

}  // namespace quiven::fuzz
