#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The request body limit (2 MiB, `max_request_body_bytes`) is defined beside `HttpRequest`,
// because the JSON-RPC endpoint checks it too; it is part of what this header offers.
#include "handlers/http_types.hpp"

// Limits and timeouts of the HTTP/1.1 and HTTP/2 sessions, all our own choices. The README's
// "Limits" table lists each with what a client sees when it meets it.
namespace quiven::limits {

// Between two requests on a kept-alive connection (HTTP/1.1), or without any stream making
// progress (HTTP/2).
inline constexpr std::chrono::seconds idle_timeout{60};
// From the first byte of a request (HTTP/1.1) or its HEADERS frame (HTTP/2) to its last byte.
inline constexpr std::chrono::seconds request_timeout{30};
// For one response to leave: one socket write on HTTP/1.1, the whole stream on HTTP/2.
inline constexpr std::chrono::seconds write_timeout{30};

// A request's header block: the HTTP/1.1 header section, or an HTTP/2 header list counted
// as SETTINGS_MAX_HEADER_LIST_SIZE defines it (name, value and 32 bytes per field).
inline constexpr std::size_t header_block_bytes = 16 * 1024;

inline constexpr std::uint32_t http2_max_concurrent_streams = 128;
// A 2 MiB request body arrives in two round trips of its stream window.
inline constexpr std::int32_t http2_stream_window_bytes = 1024 * 1024;
// The request-body bytes one HTTP/2 connection may hold at once, and so its connection
// window: credit is given back only as bodies leave for the application (or are dropped),
// so a client holding unfinished bodies stops at this many bytes. Four full-size bodies
// can upload at the same time; more wait for earlier ones to finish.
inline constexpr std::int32_t http2_connection_body_budget_bytes = 8 * 1024 * 1024;
// Client stream resets allowed: a burst, then a steady rate per second. Opening and
// resetting streams in a loop costs the client nothing and us a stream each.
inline constexpr double http2_reset_burst = 200;
inline constexpr double http2_reset_rate_per_second = 33;
// Time a peer gets to take our GOAWAY before the socket is closed under it.
inline constexpr std::chrono::seconds http2_goaway_grace{5};
// Time the peer gets to read our last frames after we end our side.
inline constexpr std::chrono::seconds http2_linger_time{2};

}  // namespace quiven::limits
