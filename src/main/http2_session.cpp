/*
 * Serves one HTTP/2 connection by passing bytes between a socket and an nghttp2 session, with
 * three coroutines running side by side: a reader, a writer and a watchdog. Received bytes enter
 * nghttp2, whose callbacks build one request per stream and queue the ids of complete ones. After
 * nghttp2 returns, the application is called for each queued stream and its response is submitted,
 * then the writer is woken to send what nghttp2 produces. The coroutines share the session, the
 * flags and one deadline without locks, so they must run on the same strand. Each ends once the
 * connection is closed, and the session object must outlive all three.
 */
#include "main/http2_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "main/http2_messages.hpp"
#include "main/router.hpp"

namespace quiven {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// Errors come back as the first element of a tuple instead of being thrown, so a cancelled timer
// or a closed peer is an ordinary result the loops can test.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t max_concurrent_streams = 128;
constexpr std::uint32_t max_header_list_bytes = 16 * 1024;
// A 2 MiB request body arrives in two round trips; the connection window lets several
// streams upload at once.
constexpr std::int32_t stream_window_bytes = 1024 * 1024;
// Room for eight full stream windows: 8 x 1 MiB.
constexpr std::int32_t connection_window_bytes = 8 * 1024 * 1024;
constexpr auto idle_timeout = std::chrono::seconds(60);
// Time a peer gets to take our GOAWAY before the socket is closed under it.
constexpr auto goaway_grace = std::chrono::seconds(5);
// Time the peer gets to read our last frames after we end our side.
constexpr auto linger_time = std::chrono::seconds(2);
// Client stream resets allowed: a burst, then a steady rate per second. Opening and
// resetting streams in a loop costs the client nothing and us a stream each.
constexpr double reset_burst = 200;
constexpr double reset_rate_per_second = 33;
constexpr std::size_t write_batch_bytes = 64 * 1024;
constexpr std::size_t read_buffer_bytes = 64 * 1024;

// State of one request and its response, from the opening HEADERS frame until nghttp2 closes the
// stream. nghttp2 keeps raw pointers to it, as stream user data and as the source of the body, so
// its address must not change in between.
struct Stream {
    HttpRequest request;
    std::size_t header_list_bytes = 0;
    bool header_list_too_large = false;
    bool answered = false;
    HttpResponse response;
    std::size_t body_sent = 0;
};

class Http2Session {
public:
    Http2Session(asio::ip::tcp::socket socket, Handler app)
        : socket_(std::move(socket)),
          app_(std::move(app)),
          wake_writer_(socket_.get_executor()),
          watchdog_(socket_.get_executor()) {
        // The timer serves as a signal: it is set never to expire, so a wait on it ends only when
        // wake_writer or close cancels it.
        wake_writer_.expires_at(Clock::time_point::max());
    }

    // nghttp2 holds `this` as its user data, so the object must stay where it was built.
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    ~Http2Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    awaitable<void> run(std::string received) {
        using namespace asio::experimental::awaitable_operators;
        if (!start()) co_return;
        touch();
        co_await (read_loop(std::move(received)) && write_loop() && watch_idle());
    }

private:
    // Creates the nghttp2 session and queues the server's SETTINGS and the larger connection
    // window; nothing reaches the socket until write_loop runs. On false, run returns without
    // starting the loops.
    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // Keeps nghttp2 from retaining closed streams for its priority tree, which would hold
        // memory on a long connection.
        nghttp2_option_set_no_closed_streams(options, 1);
        int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
        // nghttp2 has copied the callbacks and the options by now, so both are freed whether or
        // not the session was created.
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            session_ = nullptr;
            return false;
        }
        const std::array<nghttp2_settings_entry, 3> settings = {{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_bytes},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window_bytes},
        }};
        // SETTINGS changes only the windows of streams. The connection window, addressed as stream
        // 0, has to be enlarged separately with a WINDOW_UPDATE.
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
               nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window_bytes) == 0;
    }

    awaitable<void> read_loop(std::string received) {
        // These bytes begin with the client preface, which nghttp2 must see before anything read
        // from the socket.
        feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
        received = std::string();
        std::vector<std::uint8_t> buffer(read_buffer_bytes);
        while (!closed_) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_nothrow);
            if (ec || closed_) break;
            // Once the session is over, what the peer still sends is read and dropped so that
            // closing the socket does not reset the connection under our GOAWAY.
            if (draining_ || stop_reading_ || nghttp2_session_want_read(session_) == 0) continue;
            feed(buffer.data(), n);
        }
        read_done_ = true;
        if (draining_) {
            close();
        } else {
            // The peer is done sending: what is queued still goes out.
            wake_writer();
        }
    }

    // Gives bytes to nghttp2, which runs the callbacks below before returning. Streams completed
    // before an error in the same bytes are still answered, and the writer is woken even after an
    // error, since a GOAWAY may be waiting.
    void feed(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return;
        ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
        if (rv < 0) {
            // nghttp2 has queued a GOAWAY where the error calls for one; a bad preface gets none.
            stop_reading_ = true;
        }
        answer_ready_streams();
        wake_writer();
    }

    // Moves nghttp2's output to the socket in batches and sleeps when there is none. A wake-up
    // that comes during a write is not lost: the loop asks nghttp2 again before it sleeps, and
    // nothing on the strand can run between that check and the wait.
    awaitable<void> write_loop() {
        std::string out;
        while (!closed_) {
            out.clear();
            // The limit is tested before each chunk, so a batch can end somewhat above 64 KiB.
            // Chunks are copied because nghttp2 keeps one valid only until the next call for
            // output.
            while (out.size() < write_batch_bytes) {
                const std::uint8_t* chunk = nullptr;
                ssize_t n = nghttp2_session_mem_send(session_, &chunk);
                if (n < 0) {
                    close();
                    co_return;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
            }
            if (out.empty()) {
                // With nothing left to send, the writer finishes if no more input will be
                // processed; otherwise a later request may still produce output.
                if (read_done_ || stop_reading_ ||
                    (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
                    break;
                }
                co_await wake_writer_.async_wait(use_nothrow);
                continue;
            }
            writing_ = true;
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_nothrow);
            writing_ = false;
            if (ec) {
                close();
                co_return;
            }
            touch();
        }
        if (read_done_) {
            close();
            co_return;
        }
        // Everything is said: end our side and give the peer a moment to read it.
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        draining_ = true;
        deadline_ = Clock::now() + linger_time;
        // The watchdog is still sleeping towards the old idle deadline; cancelling its wait makes
        // it start again with the shorter one.
        watchdog_.cancel();
    }

    // Ends a connection that has had nothing to do for the idle timeout: a GOAWAY first,
    // then the socket itself if the peer does not take it.
    awaitable<void> watch_idle() {
        bool goaway_sent = false;
        while (!closed_) {
            watchdog_.expires_at(deadline_);
            co_await watchdog_.async_wait(use_nothrow);
            if (closed_) break;
            // touch moves the deadline without disturbing the timer. If the last activity came at
            // second 50, the timer still fires at 60, finds the deadline at 110 and sleeps again.
            if (Clock::now() < deadline_) continue;
            // A write still pending at the deadline means the peer is not taking our data, so a
            // GOAWAY could not get through either.
            if (draining_ || goaway_sent || writing_) {
                close();
                break;
            }
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            goaway_sent = true;
            deadline_ = Clock::now() + goaway_grace;
            wake_writer();
        }
    }

    void touch() { deadline_ = Clock::now() + idle_timeout; }

    void wake_writer() { wake_writer_.cancel(); }

    // Can be called from any of the three loops, and more than once. Closing the socket ends a
    // pending read or write and the cancels end both timer waits, so each loop wakes up, sees
    // closed_ and returns.
    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        wake_writer_.cancel();
        watchdog_.cancel();
    }

    void answer_ready_streams() {
        std::vector<std::int32_t> ready;
        ready.swap(ready_);
        for (std::int32_t id : ready) {
            auto found = streams_.find(id);
            // An id can be stale or repeated: the stream may have closed since it was queued, and
            // one with oversized headers is queued at its HEADERS and again when its body ends.
            if (found == streams_.end() || found->second->answered) continue;
            answer(id, *found->second);
        }
    }

    // Runs the application directly on the strand, so the connection's other streams and its
    // writer wait until it returns. The response stays in the Stream because read_body takes the
    // body from there later.
    void answer(std::int32_t id, Stream& stream) {
        stream.answered = true;
        if (stream.header_list_too_large) {
            stream.response = HttpResponse{};
            stream.response.status = 431;
        } else {
            stream.response = http2_response(call_app(app_, stream.request));
        }
        // The request is answered; its body is not needed any more.
        stream.request.body = std::string();

        auto fields = http2_response_fields(stream.response);
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &Http2Session::read_body;
        // The request's method must still be intact here; only its body was released above.
        bool has_body = http2_response_has_body(stream.request.method, stream.response);
        // nghttp2 copies the header block; the data provider reads the body from the stream.
        if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& s = self(user_data);
        auto stream = std::make_unique<Stream>();
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
        s.streams_[frame->hd.stream_id] = std::move(stream);
        return 0;
    }

    // Called once per header field. Returning 0 even for a refused list keeps the connection and
    // its other streams going; only this stream gets the 431.
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
        Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr || stream->header_list_too_large) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE defines it, trailers included.
        stream->header_list_bytes += namelen + valuelen + 32;
        // A 3-byte name with a 5-byte value counts as 3 + 5 + 32 = 40. A total of exactly 16384 is
        // accepted, 16385 is not.
        if (stream->header_list_bytes > max_header_list_bytes) {
            stream->header_list_too_large = true;
            stream->request.headers = HeaderList();
            return 0;
        }
        // Trailers arrive in a different HEADERS category: they count towards the size but are not
        // added to the request.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            add_http2_request_field(stream->request, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void*) {
        Stream* stream = stream_of(session, id);
        if (stream == nullptr || stream->answered || stream->request.body_too_large) return 0;
        HttpRequest& request = stream->request;
        // A body of exactly the limit is accepted; the first byte beyond it drops everything
        // collected so far.
        if (request.body.size() + len > max_request_body_bytes) {
            // Keep reading to the end of the stream, keep nothing: the answer is a 413.
            request.body_too_large = true;
            request.body = std::string();
            return 0;
        }
        request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        auto& s = self(user_data);
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA: {
                // Among received frames only HEADERS and DATA postpone the idle deadline; a
                // completed write does so too.
                s.touch();
                Stream* stream = stream_of(session, frame->hd.stream_id);
                if (stream == nullptr) break;
                // The end of a request can come with its HEADERS, its last DATA or its trailers.
                // Oversized headers are answered at once, without waiting for the body.
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 || stream->header_list_too_large) {
                    s.ready_.push_back(frame->hd.stream_id);
                }
                break;
            }
            case NGHTTP2_RST_STREAM: s.count_reset(); break;
            default: break;
        }
        return 0;
    }

    // Token bucket for RST_STREAM frames received. Resets 10 ms apart earn 0.33 token and cost 1,
    // so a full bucket of 200 shrinks by 0.67 each time and runs out after about 300. Then the
    // connection is ended with a GOAWAY.
    void count_reset() {
        auto now = Clock::now();
        std::chrono::duration<double> elapsed = now - last_reset_;
        last_reset_ = now;
        reset_tokens_ = std::min(reset_burst, reset_tokens_ + elapsed.count() * reset_rate_per_second);
        if (reset_tokens_ >= 1) {
            reset_tokens_ -= 1;
            return;
        }
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        stop_reading_ = true;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
        // Frees the Stream, so pointers to it must not be used after this callback.
        self(user_data).streams_.erase(id);
        return 0;
    }

    // Copies the next piece of the body into nghttp2's frame buffer, with body_sent as the
    // position between calls. With 16384-byte pieces, a 40000-byte body goes out as 16384, 16384
    // and 7232, the last one flagged as the end. An empty body is flagged on the first call.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<Stream*>(source->ptr);
        const std::string& body = stream->response.body;
        std::size_t n = std::min(length, body.size() - stream->body_sent);
        std::memcpy(buf, body.data() + stream->body_sent, n);
        stream->body_sent += n;
        if (stream->body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    asio::ip::tcp::socket socket_;
    Handler app_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // Streams whose request is complete, answered once nghttp2 has returned from the bytes.
    std::vector<std::int32_t> ready_;
    asio::steady_timer wake_writer_;
    asio::steady_timer watchdog_;
    Clock::time_point deadline_ = Clock::now() + idle_timeout;
    double reset_tokens_ = reset_burst;
    Clock::time_point last_reset_ = Clock::now();
    bool closed_ = false;
    bool read_done_ = false;
    // Set after a receive error or too many resets: further input is discarded, while output
    // already queued is still sent.
    bool stop_reading_ = false;
    // Our sending side is shut down, and the socket stays open only so that the peer can read the
    // last frames.
    bool draining_ = false;
    bool writing_ = false;
};

}  // namespace

awaitable<void> run_http2_session(asio::ip::tcp::socket socket, std::string received, Handler app) {
    // The reader, the writer and the watchdog share the nghttp2 session: a strand keeps them
    // off each other whatever the executor's thread count.
    auto strand = asio::make_strand(socket.get_executor());
    auto session = std::make_unique<Http2Session>(std::move(socket), std::move(app));
    try {
        // The session is owned by this coroutine, which waits here until all three loops have
        // ended, so the `this` they use stays valid.
        co_await asio::co_spawn(strand, session->run(std::move(received)), asio::use_awaitable);
    } catch (const std::exception&) {
        // Only allocation can fail in here; the connection ends like any other.
    }
}

}  // namespace quiven
