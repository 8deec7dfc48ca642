#include "net/http2_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include <nghttp2/nghttp2.h>

#include "net/http2_messages.hpp"
#include "net/limits.hpp"
#include "net/log.hpp"

namespace quiven {

namespace {

// Marks the codec busy for the length of one public call. nghttp2 calls back into the codec
// from inside mem_recv and mem_send; a public call made from there would re-enter nghttp2,
// which it does not allow.
class BusyGuard {
public:
    explicit BusyGuard(bool& busy) : busy_(busy), entered_(!busy) {
        if (entered_) busy_ = true;
    }
    ~BusyGuard() {
        if (entered_) busy_ = false;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    bool entered() const { return entered_; }

private:
    bool& busy_;
    bool entered_;
};

// No exception may unwind through nghttp2's C frames: a callback that throws (allocation is
// all that can) fails the session instead, which ends the connection.
template <class F>
auto guarded(const char* callback, F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        spdlog::error("HTTP/2 {} callback failed: {}", callback, e.what());
    } catch (...) {
        spdlog::error("HTTP/2 {} callback failed with an unknown exception", callback);
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

template <class T, void (*Delete)(T*)>
struct CDeleter {
    void operator()(T* p) const { Delete(p); }
};
using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, CDeleter<nghttp2_session_callbacks, nghttp2_session_callbacks_del>>;
using OptionPtr = std::unique_ptr<nghttp2_option, CDeleter<nghttp2_option, nghttp2_option_del>>;

bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

void Http2Codec::SessionDeleter::operator()(nghttp2_session* session) const { nghttp2_session_del(session); }

struct Http2CodecCallbacks {
    static Http2Codec::Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<Http2Codec::Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static Http2Codec& self(void* user_data) { return *static_cast<Http2Codec*>(user_data); }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        return guarded("begin headers", [&] {
            auto& codec = self(user_data);
            const auto now = codec.now();
            codec.last_progress_ = now;
            if (stream_of(session, frame->hd.stream_id) != nullptr) return 0;  // nghttp2 opens each stream id once
            // Past the process budget a connection that holds its reserve of bodies opens no
            // stream that would bring another; without a stream object what it sends is dropped.
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
                codec.held_body_bytes_ >= limits::http2_body_reserve_bytes && codec.past_budget()) {
                codec.refused_streams_.push_back(frame->hd.stream_id);
                return 0;
            }
            auto& stream = codec.open_stream(frame->hd.stream_id);
            stream.deadline = now + limits::request_timeout;
            codec.receiving_headers_ = &stream;
            nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, &stream);
            return 0;
        });
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user_data) {
        return guarded("header", [&] {
            auto& codec = self(user_data);
            auto* stream = codec.receiving_headers_;
            if (stream == nullptr || stream->id != frame->hd.stream_id)
                stream = stream_of(session, frame->hd.stream_id);
            if (stream == nullptr || stream->header_list_too_large) return 0;
            // Counted as SETTINGS_MAX_HEADER_LIST_SIZE defines it, trailers included.
            stream->header_list_bytes += namelen + valuelen + 32;
            if (stream->header_list_bytes > limits::header_block_bytes) {
                stream->header_list_too_large = true;
                stream->request.headers = HeaderList();
                return 0;
            }
            if (is_request_headers(frame)) {
                add_http2_request_field(stream->request, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                        std::string_view(reinterpret_cast<const char*>(value), valuelen));
            }
            return 0;
        });
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        return guarded("data", [&] {
            auto& codec = self(user_data);
            codec.last_progress_ = codec.now();
            // Every byte reopens its stream's window at once (a body is at most 2 MiB, and one
            // past the limit is dropped); the connection window is given back only once the
            // byte is no longer held, so the connection window is the budget of held bytes.
            codec.stream_window_to_reopen_.emplace_back(id, len);
            auto* stream = stream_of(session, id);
            if (stream == nullptr || stream->answered || stream->request.body_too_large) {
                codec.window_to_give_back_ += len;
                return 0;
            }
            HttpRequest& request = stream->request;
            if (request.body.size() + len > max_request_body_bytes) {
                // Keep reading to the end of the stream, keep nothing: the answer is a 413.
                request.body_too_large = true;
                codec.release_body(*stream);
                codec.window_to_give_back_ += len;
                return 0;
            }
            // Past the process budget a connection keeps no more than the reserve of unfinished
            // bodies: the stream that would take it further is refused. Its window was granted
            // long before, so it cannot be made to wait. A frame that ends its body is kept,
            // as the body leaves for the application at once.
            if ((flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
                codec.held_body_bytes_ + len > limits::http2_body_reserve_bytes && codec.past_budget()) {
                codec.refuse(*stream);
                codec.window_to_give_back_ += len;
                return 0;
            }
            request.body.append(reinterpret_cast<const char*>(data), len);
            codec.held_body_bytes_ += len;
            return 0;
        });
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        return guarded("frame", [&] {
            auto& codec = self(user_data);
            switch (frame->hd.type) {
                case NGHTTP2_HEADERS:
                case NGHTTP2_DATA: {
                    codec.last_progress_ = codec.now();
                    auto* stream = stream_of(session, frame->hd.stream_id);
                    if (stream == nullptr || stream->answered) break;
                    if (stream->header_list_too_large) {
                        // Answered at once, without the application; what follows is dropped.
                        stream->answered = true;
                        codec.refused_.push_back(frame->hd.stream_id);
                    } else if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream->complete) {
                        stream->complete = true;
                        codec.ready_.push_back(frame->hd.stream_id);
                    }
                    break;
                }
                case NGHTTP2_RST_STREAM: codec.count_reset(); break;
                default: break;
            }
            return 0;
        });
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& codec = self(user_data);
        // Response data leaves only within a window the peer opened: the peer is reading.
        if (frame->hd.type == NGHTTP2_DATA) codec.last_progress_ = codec.now();
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            codec.states_.on_reset_sent(static_cast<std::uint32_t>(frame->hd.stream_id), codec.now());
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
        return guarded("stream close", [&] {
            auto& codec = self(user_data);
            auto* stream = stream_of(session, id);
            if (stream == nullptr) return 0;
            nghttp2_session_set_stream_user_data(session, id, nullptr);
            codec.release_body(*stream);
            codec.close_stream(*stream);
            return 0;
        });
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        auto* stream = static_cast<Http2Codec::Stream*>(source->ptr);
        const std::string& body = stream->response.body;
        const std::size_t n = std::min(length, body.size() - stream->body_sent);
        std::memcpy(buf, body.data() + stream->body_sent, n);
        stream->body_sent += n;
        Http2CodecCallbacks::self(user_data).held_answer_bytes_ -= n;
        if (stream->body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

Http2Codec::Http2Codec(Now now, Http2Budget* budget)
    : now_(std::move(now)),
      resets_(limits::http2_reset_burst, limits::http2_reset_rate_per_second, now_()),
      states_(limits::http2_client_reset_grace, limits::http2_our_reset_grace),
      preface_left_(NGHTTP2_CLIENT_MAGIC_LEN),
      last_progress_(now_()),
      budget_(budget) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) throw std::bad_alloc();
    CallbacksPtr callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Http2CodecCallbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Http2CodecCallbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &Http2CodecCallbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Http2CodecCallbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Http2CodecCallbacks::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Http2CodecCallbacks::on_stream_close);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) throw std::bad_alloc();
    OptionPtr option(raw_option);
    // Closed streams kept for priority bookkeeping cost memory for nothing: we ignore priorities.
    nghttp2_option_set_no_closed_streams(option.get(), 1);
    // The connection window is our budget of held request bodies: we give it back ourselves
    // as bodies leave, rather than as soon as their bytes are parsed.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new3(&raw_session, callbacks.get(), this, option.get(), memory_.mem()) != 0) {
        throw std::bad_alloc();
    }
    session_.reset(raw_session);

    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::header_block_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits::http2_stream_window_bytes)},
    }};
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                              limits::http2_connection_body_budget_bytes) != 0) {
        throw std::bad_alloc();
    }
}

// The session goes first: nghttp2 frees its streams without calling back, and the data
// providers of queued answers point into our streams. What the connection held goes back to
// the budget with it.
Http2Codec::~Http2Codec() {
    session_.reset();
    if (budget_ != nullptr) budget_->credit(charged_);
}

Http2Codec::Clock::time_point Http2Codec::now() {
    if (!now_known_) {
        now_cached_ = now_();
        now_known_ = true;
    }
    return now_cached_;
}

Http2Codec::Stream* Http2Codec::find(std::int32_t stream_id) const {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), stream_id));
}

Http2Codec::Stream& Http2Codec::open_stream(std::int32_t stream_id) {
    std::unique_ptr<Stream> stream;
    if (spare_streams_.empty()) {
        stream = std::make_unique<Stream>();
    } else {
        stream = std::move(spare_streams_.back());
        spare_streams_.pop_back();
    }
    stream->id = stream_id;
    stream->index = streams_.size();
    // Room for a usual request's fields at once rather than growing one by one.
    stream->request.headers.reserve(8);
    streams_.push_back(std::move(stream));
    return *streams_.back();
}

// Inlined whole: otherwise GCC calls out-of-line string moves for the messages kept below.
[[gnu::flatten]] void Http2Codec::close_stream(Stream& stream) {
    if (receiving_headers_ == &stream) receiving_headers_ = nullptr;
    if (stream.answered) held_answer_bytes_ -= stream.response.body.size() - stream.body_sent;
    const std::size_t index = stream.index;
    std::unique_ptr<Stream> closed = std::move(streams_[index]);
    if (index + 1 != streams_.size()) {
        streams_[index] = std::move(streams_.back());
        streams_[index]->index = index;
    }
    streams_.pop_back();
    if (spare_streams_.size() >= limits::http2_max_concurrent_streams) return;
    // The object waits for the next stream with its messages emptied; their storage stays
    // unless this stream made it large.
    release_large_storage(closed->request, retained_body_bytes, retained_field_bytes);
    release_large_storage(closed->response, retained_body_bytes, retained_field_bytes);
    HttpRequest request = std::move(closed->request);
    HttpResponse response = std::move(closed->response);
    reset(request);
    reset(response);
    *closed = Stream();
    closed->request = std::move(request);
    closed->response = std::move(response);
    spare_streams_.push_back(std::move(closed));
}

bool Http2Codec::feed(std::string_view bytes) {
    BusyGuard guard(busy_);
    if (!guard.entered()) return false;
    if (stopped_) return false;
    if (bytes.empty()) return true;
    now_known_ = false;
    // Bytes from `given` to `pos` are still to go to nghttp2: they go in one call, cut only
    // where a frame header must be judged first or arrived in pieces.
    std::size_t given = 0;
    std::size_t pos = 0;
    while (pos < bytes.size() && !stopped_) {
        const std::size_t left = bytes.size() - pos;
        if (preface_left_ != 0 || payload_left_ != 0) {
            std::size_t& skip = preface_left_ != 0 ? preface_left_ : payload_left_;
            const std::size_t n = std::min(skip, left);
            skip -= n;
            pos += n;
            continue;
        }
        if (header_held_bytes_ == 0 && left >= header_held_.size()) {
            if (const std::uint32_t error = check_frame(bytes.data() + pos); error != 0) {
                if (receive(bytes.substr(given, pos - given))) end_connection(error);
                break;
            }
            pos += header_held_.size();
            continue;
        }
        // A header split across reads is held until whole, then judged and given alone.
        if (!receive(bytes.substr(given, pos - given))) break;
        const std::size_t n = std::min(header_held_.size() - header_held_bytes_, left);
        std::memcpy(header_held_.data() + header_held_bytes_, bytes.data() + pos, n);
        header_held_bytes_ += n;
        pos += n;
        given = pos;
        if (header_held_bytes_ < header_held_.size()) break;
        header_held_bytes_ = 0;
        if (const std::uint32_t error = check_frame(header_held_.data()); error != 0) {
            end_connection(error);
            break;
        }
        if (!receive(std::string_view(header_held_.data(), header_held_.size()))) break;
    }
    if (!stopped_) receive(bytes.substr(given, pos - given));
    for (std::int32_t id : refused_) {
        Stream* stream = find(id);
        if (stream == nullptr) continue;
        stream->response = HttpResponse{};
        stream->response.status = 431;
        submit(*stream);
    }
    refused_.clear();
    for (std::int32_t id : refused_streams_) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
    refused_streams_.clear();
    give_back_window();
    settle_budget();
    return !stopped_;
}

bool Http2Codec::drain(std::string& out, std::size_t limit) {
    BusyGuard guard(busy_);
    if (!guard.entered() || failed_) return false;
    now_known_ = false;
    while (out.size() < limit) {
        const std::uint8_t* chunk = nullptr;
        const auto n = nghttp2_session_mem_send(session_.get(), &chunk);
        if (n < 0) {
            fail();
            return false;
        }
        if (n == 0) {
            // Streams closed while sending may have released held bytes: their window goes
            // out with this batch.
            if (window_to_give_back_ == 0 && stream_window_to_reopen_.empty()) break;
            give_back_window();
            if (failed_) return false;
            continue;
        }
        out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    settle_budget();
    return true;
}

Http2Codec::Stream* Http2Codec::take_ready() {
    while (!ready_.empty()) {
        Stream* stream = find(ready_.front());
        ready_.pop_front();
        if (stream == nullptr || stream->answered) continue;
        stream->method = stream->request.method;
        return stream;
    }
    return nullptr;
}

void Http2Codec::answer_ready(FunctionRef<void(const HttpRequest&, HttpResponse&)> answer) {
    BusyGuard guard(busy_);
    if (!guard.entered()) return;
    // A peer that does not read gets no more answers computed for it until it does. Past the
    // process budget each connection holds at most one answer, so every connection, a
    // newcomer too, still has its requests answered one after another as answers leave. The
    // process's room is read once per call, not once per answer.
    constexpr std::size_t own_budget = limits::http2_connection_answer_budget_bytes;
    const std::size_t answer_limit = std::min(own_budget, held_answer_bytes_ + std::min(process_room(), own_budget));
    while (held_answer_bytes_ == 0 || held_answer_bytes_ < answer_limit) {
        Stream* stream = take_ready();
        if (stream == nullptr) break;
        answer(stream->request, stream->response);
        // The body has been read: its bytes are no longer held.
        release_body(*stream);
        if (stream->response.websocket_upgrade) stream->response = http2_response(std::move(stream->response));
        now_known_ = false;
        submit(*stream);
    }
    give_back_window();
    settle_budget();
}

void Http2Codec::submit(Stream& stream) {
    stream.answered = true;
    stream.deadline = now() + limits::write_timeout;
    const bool has_body = http2_response_has_body(stream.method, stream.response);
    // A body that is not sent (HEAD) is not held for the peer either.
    stream.body_sent = has_body ? 0 : stream.response.body.size();
    held_answer_bytes_ += stream.response.body.size() - stream.body_sent;
    // The fields point into the response and the reused storage; nghttp2 copies them.
    fields_.clear();
    visit_http2_response_fields(stream.response, field_storage_, [this](std::string_view name, std::string_view value) {
        fields_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                     value.size(), NGHTTP2_NV_FLAG_NONE});
    });
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Http2CodecCallbacks::read_body;
    // nghttp2 copies the header block; the data provider reads the body from the stream.
    if (nghttp2_submit_response(session_.get(), stream.id, fields_.data(), fields_.size(),
                                has_body ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Codec::expire() {
    BusyGuard guard(busy_);
    if (!guard.entered()) return;
    const auto now = now_();
    for (auto& stream : streams_) {
        if (stream->reset || now < stream->deadline) continue;
        // A request that has not arrived whole in time, or an answer the peer does not take:
        // the stream ends, and with it what it holds, once the reset has been sent.
        stream->reset = true;
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    }
}

// The budget's steps stay out of line: apart from the per-request path, they leave the
// compiler's inlining to what that path calls.
[[gnu::noinline]] std::size_t Http2Codec::process_room() const {
    if (budget_ == nullptr) return std::numeric_limits<std::size_t>::max();
    // The shared count includes what this connection charged, never less.
    const std::size_t held = budget_->held() - charged_ + held_body_bytes_ + held_answer_bytes_;
    return held < budget_->limit() ? budget_->limit() - held : 0;
}

[[gnu::noinline]] void Http2Codec::settle_budget() {
    if (budget_ == nullptr) return;
    const std::size_t held = held_body_bytes_ + held_answer_bytes_;
    // A small change waits for the next (a request and its answer usually leave within it):
    // the shared count lags what a connection holds by less than the step, and is exact
    // whenever it holds nothing.
    const std::size_t drift = held > charged_ ? held - charged_ : charged_ - held;
    if (drift == 0 || (drift < settle_step && held != 0)) return;
    if (held > charged_) {
        budget_->charge(held - charged_);
    } else if (held < charged_) {
        budget_->credit(charged_ - held);
    }
    charged_ = held;
}

[[gnu::noinline]] void Http2Codec::refuse(Stream& stream) {
    // Its final word is the reset: no answer is computed, no window reopened, no deadline kept.
    stream.answered = true;
    stream.reset = true;
    release_body(stream);
    refused_streams_.push_back(stream.id);
}

std::optional<Http2Codec::Clock::time_point> Http2Codec::next_deadline() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& stream : streams_) {
        if (stream->reset) continue;
        if (!earliest || stream->deadline < *earliest) earliest = stream->deadline;
    }
    return earliest;
}

void Http2Codec::go_away(std::uint32_t error_code) {
    BusyGuard guard(busy_);
    if (!guard.entered()) return;
    nghttp2_session_terminate_session(session_.get(), error_code);
    stopped_ = true;
}

bool Http2Codec::want_read() const { return !stopped_ && nghttp2_session_want_read(session_.get()) != 0; }

bool Http2Codec::want_write() const { return !failed_ && nghttp2_session_want_write(session_.get()) != 0; }

void Http2Codec::forget_body_bytes(std::size_t bytes) {
    held_body_bytes_ -= bytes;
    window_to_give_back_ += bytes;
}

void Http2Codec::release_body(Stream& stream) {
    forget_body_bytes(stream.request.body.size());
    // Swapped with an empty one when large: clearing would keep the storage.
    if (stream.request.body.capacity() > retained_body_bytes) {
        std::string().swap(stream.request.body);
    } else {
        stream.request.body.clear();
    }
}

void Http2Codec::give_back_window() {
    for (const auto& [id, bytes] : stream_window_to_reopen_) {
        // A stream that has ended receives nothing more: no window update for it.
        const Stream* stream = find(id);
        if (stream == nullptr || stream->complete || stream->reset) continue;
        if (nghttp2_session_consume_stream(session_.get(), id, bytes) != 0) fail();
    }
    stream_window_to_reopen_.clear();
    if (window_to_give_back_ != 0) {
        if (nghttp2_session_consume_connection(session_.get(), window_to_give_back_) != 0) fail();
        window_to_give_back_ = 0;
    }
}

void Http2Codec::count_reset() {
    if (resets_.allow(now())) return;
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
    stopped_ = true;
}

bool Http2Codec::receive(std::string_view bytes) {
    if (bytes.empty() || stopped_) return !stopped_;
    const auto rv =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
        // nghttp2 has queued a GOAWAY where the error calls for one; a bad preface gets none.
        stopped_ = true;
    }
    return !stopped_;
}

std::uint32_t Http2Codec::check_frame(const char* header) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(header);
    payload_left_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | std::size_t{h[2]};
    const std::uint32_t stream_id =
        ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) & 0x7fffffffu;
    try {
        return states_.on_frame(h[3], h[4], stream_id, [this] { return now(); }).connection_error;
    } catch (const std::exception& e) {
        // Only the clock can throw here; the connection ends as for a failed callback.
        spdlog::error("HTTP/2 frame check failed: {}", e.what());
        fail();
        return 0;
    }
}

void Http2Codec::end_connection(std::uint32_t error_code) {
    // Called once what came before the offending frame is nghttp2's, so the GOAWAY names
    // the last stream it took.
    nghttp2_session_terminate_session(session_.get(), error_code);
    stopped_ = true;
}

void Http2Codec::fail() {
    failed_ = true;
    stopped_ = true;
}

}  // namespace quiven
