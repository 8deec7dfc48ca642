#pragma once

#include <string_view>

namespace quiven {

inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The start of the preface that no HTTP/1.1 request shares: a client that sent it meant
// HTTP/2, whatever follows.
inline constexpr std::string_view http2_preface_request_line = "PRI * HTTP/2.0";

// What a server says to a client whose preface goes wrong after its request line: its own
// preface (an empty SETTINGS), then GOAWAY with PROTOCOL_ERROR and last stream 0.
inline constexpr std::string_view http2_bad_preface_answer{
    "\0\0\0\x04\0\0\0\0\0"
    "\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01",
    26};

enum class SniffResult { need_more, http2, http1, bad_http2_preface };

// Compares what a connection sent first with the whole HTTP/2 client preface: a full
// match is HTTP/2; the first differing byte makes it HTTP/1.1, unless the HTTP/2 request
// line came before it.
inline SniffResult sniff_protocol(std::string_view received) {
    const std::size_t n = received.size() < http2_client_preface.size() ? received.size() : http2_client_preface.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (received[i] == http2_client_preface[i]) continue;
        return i >= http2_preface_request_line.size() ? SniffResult::bad_http2_preface : SniffResult::http1;
    }
    return n == http2_client_preface.size() ? SniffResult::http2 : SniffResult::need_more;
}

}  // namespace quiven
