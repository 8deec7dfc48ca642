#pragma once

#include <string_view>

namespace quiven {

inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class SniffResult { need_more, http2, http1 };

// Compares what a connection sent first with the whole HTTP/2 client preface: a full
// match is HTTP/2, the first differing byte makes it HTTP/1.1.
inline SniffResult sniff_protocol(std::string_view received) {
    const std::size_t n = received.size() < http2_client_preface.size() ? received.size() : http2_client_preface.size();
    if (received.substr(0, n) != http2_client_preface.substr(0, n)) return SniffResult::http1;
    return n == http2_client_preface.size() ? SniffResult::http2 : SniffResult::need_more;
}

}  // namespace quiven
