#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "handlers/http_types.hpp"
#include "net/http2_budget.hpp"
#include "net/http2_memory.hpp"
#include "net/http2_messages.hpp"
#include "net/http2_reset_limiter.hpp"
#include "net/http2_stream_states.hpp"
#include "net/limits.hpp"
#include "state/function_ref.hpp"

struct nghttp2_session;

namespace quiven {

// The server side of one HTTP/2 connection without any I/O: the bytes the peer sent go in
// through `feed()`, the bytes to send come out of `drain()`, and each complete request is
// answered in place by `answer_ready()`.
// Time comes from the clock given at construction; `expire()` resets the streams whose
// deadline has passed. With a `budget`, what the connection holds is charged there too, and
// past it the connection is held back (see limits::http2_process_budget_bytes). Not
// thread-safe; no member may be called from inside another.
class Http2Codec {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Throws std::bad_alloc when nghttp2 cannot allocate its session.
    // `budget`, shared with the server's other connections, must outlive the codec.
    explicit Http2Codec(Now now = &Clock::now, Http2Budget* budget = nullptr);
    ~Http2Codec();
    Http2Codec(const Http2Codec&) = delete;
    Http2Codec& operator=(const Http2Codec&) = delete;

    // Takes what the peer sent, starting with the client connection preface. Returns false
    // once the connection is not to be read any more (a protocol error, a reset flood, a
    // failure); a GOAWAY is then queued wherever the protocol calls for one.
    bool feed(std::string_view bytes);

    // Appends frames to `out` until it holds at least `limit` bytes or nothing is queued.
    // Returns false when the session failed and the connection must close at once.
    bool drain(std::string& out, std::size_t limit);

    // Answers every request whose stream has ended, oldest first: `answer` reads the stream's
    // own request and writes into its own response, so that a stream object taken again from
    // the pool reuses the storage of both.
    void answer_ready(FunctionRef<void(const HttpRequest&, HttpResponse&)> answer);

    // Resets every stream whose deadline has passed: a request must arrive whole within the
    // request timeout of its HEADERS, and its response must leave within the write timeout.
    void expire();
    // The earliest stream deadline, if any stream is open.
    std::optional<Clock::time_point> next_deadline() const;
    // When a stream last moved: request frames received, or response data sent within a
    // window the peer opened. Pings, settings and our own control frames do not count.
    Clock::time_point last_progress() const { return last_progress_; }

    // Queues a GOAWAY with `error_code`; the peer may still finish the streams already open.
    void go_away(std::uint32_t error_code);

    bool want_read() const;
    bool want_write() const;
    // The connection is not to be read any more (see feed()).
    bool stopped() const { return stopped_; }

    // Answer bytes waiting for the peer's window.
    std::size_t held_answer_bytes() const { return held_answer_bytes_; }
    // Requests whose stream has ended, waiting for held answers to leave.
    bool requests_waiting() const { return !ready_.empty(); }

    // Request-body bytes held for streams that have not ended yet.
    std::size_t held_body_bytes() const { return held_body_bytes_; }
    std::size_t open_streams() const { return streams_.size(); }

private:
    struct Stream {
        std::int32_t id = 0;
        // Where it sits in `streams_`.
        std::size_t index = 0;
        HttpRequest request;
        std::size_t header_list_bytes = 0;
        bool header_list_too_large = false;
        // END_STREAM received: the request is whole.
        bool complete = false;
        bool answered = false;
        // Reset by us for its deadline; gone once the reset is sent.
        bool reset = false;
        // Kept once the request has left, for the HEAD rule of the response.
        std::string method;
        Clock::time_point deadline;
        HttpResponse response;
        std::size_t body_sent = 0;
    };

    struct SessionDeleter {
        void operator()(nghttp2_session* session) const;
    };

    // Drops one stream's held body and gives its connection window back.
    void release_body(Stream& stream);
    // Bytes of a body no longer held: their connection window goes back with the next update.
    void forget_body_bytes(std::size_t bytes);
    // The oldest stream whose request is whole and not yet answered (its method kept for
    // the HEAD rule of its answer), or null.
    Stream* take_ready();
    // A pooled stream keeps the storage of its messages up to these sizes.
    static constexpr std::size_t retained_body_bytes = limits::http2_retained_body_bytes;
    static constexpr std::size_t retained_field_bytes = limits::retained_field_bytes;
    // The open stream with that id, or null. nghttp2 keeps the pointer for us.
    Stream* find(std::int32_t stream_id) const;
    Stream& open_stream(std::int32_t stream_id);
    void close_stream(Stream& stream);
    void submit(Stream& stream);
    void give_back_window();
    // What the process may still hold before it is past its budget, counting what this
    // connection holds right now; 0 once it is past.
    std::size_t process_room() const;
    bool past_budget() const { return process_room() == 0; }
    // Brings what this connection has charged to the budget up to date, within `settle_step`.
    void settle_budget();
    static constexpr std::size_t settle_step = 4 * 1024;
    // Drops the stream's body and resets it with REFUSED_STREAM once nghttp2 has returned.
    void refuse(Stream& stream);
    void count_reset();
    void fail();
    // Hands bytes to nghttp2 as they are; false once the session stopped reading.
    bool receive(std::string_view bytes);
    // Judges one frame header before nghttp2 sees it: 0, or the code of the connection
    // error it calls for.
    std::uint32_t check_frame(const char* header);
    void end_connection(std::uint32_t error_code);

    friend struct Http2CodecCallbacks;
    // Tests take a request out and answer it later, in an order of their choosing.
    friend struct Http2CodecTestAccess;

    Now now_;
    // The clock is read once per public call, when first needed, and that time serves the
    // rest of the call (every callback nghttp2 makes from it).
    Clock::time_point now();
    Clock::time_point now_cached_;
    bool now_known_ = false;
    // Before the session, which frees into it as it goes.
    Http2Memory memory_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    // The open streams, in no particular order (a closed one is swapped with the last).
    std::vector<std::unique_ptr<Stream>> streams_;
    // Closed streams kept for the next ones, so a stream costs no allocation of its own.
    std::vector<std::unique_ptr<Stream>> spare_streams_;
    // The header block of the answer being submitted, reused from one answer to the next.
    Http2FieldStorage field_storage_;
    std::vector<nghttp2_nv> fields_;
    // The stream whose header block is being received, saving a look-up per field.
    Stream* receiving_headers_ = nullptr;
    // Streams whose request is complete, handed out once nghttp2 has returned from the bytes.
    std::deque<std::int32_t> ready_;
    // Streams whose header list passed the limit, answered with 431 once nghttp2 has returned.
    std::vector<std::int32_t> refused_;
    ResetLimiter resets_;
    Http2StreamStates states_;
    // Where the peer's bytes are in their framing: the preface still to come, then frame
    // headers (a partial one held until whole, so it is judged before nghttp2 sees it) and
    // their payloads.
    std::size_t preface_left_;
    std::array<char, 9> header_held_{};
    std::size_t header_held_bytes_ = 0;
    std::size_t payload_left_ = 0;
    Clock::time_point last_progress_;
    std::size_t held_body_bytes_ = 0;
    std::size_t held_answer_bytes_ = 0;
    // Shared with the other connections, or null; `charged_` is what this one counts there.
    Http2Budget* budget_;
    std::size_t charged_ = 0;
    // Streams refused past the budget, reset once nghttp2 has returned from the bytes.
    std::vector<std::int32_t> refused_streams_;
    // Connection window to give back once nghttp2 has returned: its own calls are not
    // re-entered from inside a callback.
    std::size_t window_to_give_back_ = 0;
    // Stream windows to reopen, for bytes held within the budget.
    std::vector<std::pair<std::int32_t, std::size_t>> stream_window_to_reopen_;
    bool stopped_ = false;
    bool failed_ = false;
    bool busy_ = false;
};

}  // namespace quiven
