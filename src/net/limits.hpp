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

// With every connection slot taken, a new connection gets the slot of the one idle the
// longest, else of one that holds its slot without progress: no byte within the first time
// after its accept, or, once bytes came, no new byte of its request (HTTP/2: no stream
// moving) within the second. Below the cap neither matters. Each leaves time for a lost
// packet to be sent again.
inline constexpr std::chrono::seconds first_byte_time_at_cap{3};
inline constexpr std::chrono::seconds stalled_time_at_cap{5};

// A request's header block: the HTTP/1.1 header section, or an HTTP/2 header list counted
// as SETTINGS_MAX_HEADER_LIST_SIZE defines it (name, value and 32 bytes per field).
inline constexpr std::size_t header_block_bytes = 16 * 1024;
// What an HTTP/1.1 chunked body may hold back while it waits for a line end: a chunk-size
// line with its extensions, and the trailer block after the last chunk. Nothing of ours
// reads either, and without a cap a client that never ends the line fills our memory.
inline constexpr std::size_t chunk_line_bytes = 4 * 1024;
inline constexpr std::size_t trailer_block_bytes = 4 * 1024;

inline constexpr std::uint32_t http2_max_concurrent_streams = 128;
// A 2 MiB request body arrives in two round trips of its stream window.
inline constexpr std::int32_t http2_stream_window_bytes = 1024 * 1024;
// The request-body bytes one HTTP/2 connection may hold at once, and so its connection
// window: credit is given back only as bodies leave for the application (or are dropped),
// so a client holding unfinished bodies stops at this many bytes. Four full-size bodies
// can upload at the same time; more wait for earlier ones to finish.
inline constexpr std::int32_t http2_connection_body_budget_bytes = 8 * 1024 * 1024;
// Answer bytes one HTTP/2 connection may hold while they wait for the peer's window: past
// it no further request of that connection is answered until the peer reads (the requests
// wait, their bodies within the body budget). One answer is always taken, whatever its size.
inline constexpr std::size_t http2_connection_answer_budget_bytes = 4 * 1024 * 1024;
// The bytes all HTTP/2 connections together may hold for their peers: unfinished request
// bodies and answers waiting for window. Each connection's own budgets above bound what one
// connection holds; this bounds the many. Sized for eight connections at their whole body
// budget, or 32 full-size bodies uploading at once: far above what clients that finish
// their requests ever hold (a body leaves as soon as it ends), and small enough that a few
// hundred hostile connections cannot take the machine's memory. Past it (see Http2Codec), a
// connection holding more than the reserve below takes no new stream and no further body
// bytes: the stream is refused (RST_STREAM REFUSED_STREAM, which a client may safely retry).
// Withheld window alone would not do: each connection starts with its whole connection
// window. And a connection already holding an answer computes no other until it leaves.
inline constexpr std::size_t http2_process_budget_bytes = 64 * 1024 * 1024;
// What one connection may still hold of unfinished bodies past the process budget, so that a
// newcomer is served: a request whose body is this size or less arrives whole anyway.
inline constexpr std::size_t http2_body_reserve_bytes = 64 * 1024;
// Client stream resets allowed: a burst, then a steady rate per second. Opening and
// resetting streams in a loop costs the client nothing and us a stream each.
inline constexpr double http2_reset_burst = 200;
inline constexpr double http2_reset_rate_per_second = 33;
// Frames on a stream the client reset are ignored for this long (they may have left before
// it decided), then answered with a STREAM_CLOSED connection error.
inline constexpr std::chrono::seconds http2_client_reset_grace{1};
// Frames on a stream we reset are ignored for this long: the client learns of our reset a
// round trip late, with up to a stream window of DATA perhaps already on its way.
inline constexpr std::chrono::seconds http2_our_reset_grace{10};
// Time a peer gets to take our GOAWAY before the socket is closed under it.
inline constexpr std::chrono::seconds http2_goaway_grace{5};
// Time the peer gets to read our last frames after we end our side.
inline constexpr std::chrono::seconds http2_linger_time{2};

// Buffers. One read takes at most this much from a socket: the sniff, HTTP/1.1 and WebSocket.
inline constexpr std::size_t read_chunk_bytes = 16 * 1024;
// HTTP/2 reads in larger pieces, so that one read takes several full DATA frames.
inline constexpr std::size_t http2_read_buffer_bytes = 64 * 1024;
// Answers gathered past this size are sent before more requests are read (HTTP/1.1, HTTP/2).
inline constexpr std::size_t write_batch_bytes = 64 * 1024;
// A buffer that grew past this for one large message is given back once it is done, so a
// connection does not keep its high-water mark for its whole life.
inline constexpr std::size_t retained_buffer_bytes = 64 * 1024;
// Fields that took more storage than this in one message are not kept for the next.
inline constexpr std::size_t retained_field_bytes = 8 * 1024;
// A pooled HTTP/2 stream keeps its request body's storage up to this size.
inline constexpr std::size_t http2_retained_body_bytes = 4 * 1024;
// What the HTTP/2 allocator keeps in its free lists for reuse.
inline constexpr std::size_t http2_kept_memory_bytes = 64 * 1024;

// Before closing a connection whose request we did not read to the end, keep reading (and
// dropping) what the client still sends for a while: closing with unread bytes makes the
// kernel reset the connection, and the client may lose our answer.
inline constexpr std::chrono::seconds linger_timeout{5};
inline constexpr std::size_t linger_limit_bytes = 8 * 1024 * 1024;

// A WebSocket message from a client, and the frames we may owe one client before it is cut off.
inline constexpr std::size_t websocket_message_bytes = 64 * 1024;
inline constexpr std::size_t websocket_output_bytes = 1024 * 1024;
// The kernel's send buffer for one WebSocket client. Left to autotuning it grows to
// megabytes, and a client that stops reading would find thousands of stale notifications
// queued there when it comes back; kept small, the backlog stays in the channel, which drops
// the oldest and hands the client the newest. It also bounds the kernel memory a stalled
// client holds.
inline constexpr int websocket_send_buffer_bytes = 64 * 1024;

}  // namespace quiven::limits
