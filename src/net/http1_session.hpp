#pragma once

// The HTTP/1.1 session as a template on its stream, so that the unit tests drive the very
// code the server runs over an in-memory stream. Only http_session.cpp and the tests include
// this header: it pulls in Beast's parser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "handlers/http_types.hpp"
#include "net/connection_registry.hpp"
#include "net/draining_buffer.hpp"
#include "net/limits.hpp"
#include "net/nothrow_awaitable.hpp"
#include "net/request_recorder.hpp"
#include "net/router.hpp"

namespace quiven {

// Our own choices for one HTTP/1.1 connection. The tests shorten the times.
struct Http1Limits {
    using duration = std::chrono::steady_clock::duration;
    // Between requests on a kept-alive connection.
    duration idle_timeout = limits::idle_timeout;
    // One whole request, header and body together, from its first byte.
    duration request_timeout = limits::request_timeout;
    // Sending what is gathered, when the kernel does not take it at once.
    duration write_timeout = limits::write_timeout;
    // Before closing a connection whose request we did not read to the end, keep reading
    // (and dropping) what the client still sends for a while: closing with unread bytes
    // makes the kernel reset the connection, and the client may lose our answer.
    duration linger_timeout = std::chrono::seconds(5);
    std::size_t linger_limit_bytes = 8 * 1024 * 1024;
    std::size_t header_limit_bytes = limits::header_block_bytes;
    // Buffers that grew past this for one large message are given back once it is done,
    // so a connection does not keep its high-water mark for its whole life.
    std::size_t retained_buffer_bytes = 64 * 1024;
};

// A /ws request that passed the upgrade checks, handed over without the session's own
// buffers (the body, if a client sent one, is dropped: the handshake never reads it).
struct Http1Upgrade {
    boost::beast::http::request<boost::beast::http::string_body> request;
};

// Appends the bytes of `response` to `out`, exactly as Beast's serializer writes them:
// status line, fields (a repeated name kept beside its first occurrence), Content-Length
// or chunked framing for gzip, Connection for the keep-alive decision; no body for HEAD
// or for statuses that carry none.
void append_response(std::string& out, const HttpResponse& response, unsigned version, bool head, bool keep_alive);

// An answer of the HTTP layer itself, to a request it could not read.
void append_refusal(std::string& out, unsigned status);

namespace http1_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

inline constexpr std::size_t read_chunk_bytes = 16 * 1024;
// Responses gathered past this size are sent before the next request is read.
inline constexpr std::size_t write_batch_bytes = 64 * 1024;

// Beast's request parser, storing straight into the session's HttpRequest (kept from one
// request to the next, storage and all) instead of into a message of its own: the
// request line, the fields in the order Beast's field container keeps them (a repeated
// name right after the earlier fields of that name), and the body as it arrives. A
// declared Content-Length reserves nothing, so a client that announces 2 MiB and sends
// nothing costs us nothing.
class RequestReader : public http::basic_parser<true> {
public:
    // `into` is emptied, its storage kept.
    explicit RequestReader(HttpRequest& into) : request_(into) { reset(request_); }

    unsigned version() const { return version_; }
    http::verb method() const { return method_; }

private:
    void on_request_impl(http::verb method, boost::beast::string_view method_string, boost::beast::string_view target,
                         int version, error_code& ec) override {
        ec = {};
        method_ = method;
        version_ = static_cast<unsigned>(version);
        request_.method.assign(method_string.data(), method_string.size());
        request_.target.assign(target.data(), target.size());
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = {}; }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        ec = {};
        request_.headers.add_grouped(std::string_view(name.data(), name.size()),
                                     std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        ec = {};
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        ec = {};
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    HttpRequest& request_;
    http::verb method_ = http::verb::unknown;
    unsigned version_ = 11;
};

// The keep-alive decision of Beast's request message: its first Connection field, by
// the version's default.
inline bool request_keep_alive(const HttpRequest& request, unsigned version) {
    const auto connection = request.headers.get("connection");
    const auto has = [&](const char* token) {
        return http::token_list{boost::beast::string_view(connection->data(), connection->size())}.exists(token);
    };
    if (version < 11) return connection && has("keep-alive");
    return !connection || !has("close");
}

// The request of a WebSocket handshake as a message of its own, for the WebSocket
// session, which outlives the HTTP/1.1 session.
inline http::request<http::string_body> detached_request(const HttpRequest& from, unsigned version) {
    http::request<http::string_body> request;
    request.method_string(from.method);
    request.target(from.target);
    request.version(version);
    for (const auto& [name, value] : from.headers) request.insert(name, value);
    return request;
}

template <class Stream>
void close_stream(Stream& stream) {
    if constexpr (requires(error_code & ec) { stream.close(ec); }) {
        error_code ignored;
        stream.close(ignored);
    } else {
        stream.close();
    }
}

template <class Stream>
void shutdown_send(Stream& stream) {
    if constexpr (requires(error_code & ec) { stream.shutdown(asio::socket_base::shutdown_send, ec); }) {
        error_code ignored;
        stream.shutdown(asio::socket_base::shutdown_send, ignored);
    }
}

// One timer per connection instead of one per socket operation. Moving the deadline
// later only stores a time; the timer, when it fires early, waits again for the stored
// time. Only a deadline earlier than the armed one re-arms the timer, which happens when
// a request must be waited for in pieces. When the deadline passes, the stream is closed
// and whatever operation is pending ends with an error.
template <class Stream>
class Deadline {
public:
    explicit Deadline(Stream& stream) : state_(std::make_shared<State>(stream)) {}
    ~Deadline() {
        state_->stream = nullptr;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expire_at(clock::time_point when) {
        state_->deadline = when;
        if (when < state_->armed_for) arm(state_, when);
    }
    void expire_after(clock::duration d) { expire_at(clock::now() + d); }

private:
    struct State {
        explicit State(Stream& s) : stream(&s), timer(s.get_executor()) {}
        Stream* stream;
        asio::steady_timer timer;
        clock::time_point deadline = clock::time_point::max();
        clock::time_point armed_for = clock::time_point::max();
    };

    // The handler keeps the state alive: it may run after the session is gone.
    static void arm(const std::shared_ptr<State>& state, clock::time_point when) {
        state->armed_for = when;
        state->timer.expires_at(when);
        state->timer.async_wait([state](const error_code& ec) {
            // Aborted: re-armed (a newer wait is pending) or the session ended.
            if (ec || state->stream == nullptr) return;
            state->armed_for = clock::time_point::max();
            if (clock::now() < state->deadline) {
                arm(state, state->deadline);
                return;
            }
            close_stream(*state->stream);
        });
    }

    std::shared_ptr<State> state_;
};

inline bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

inline bool expects_continue(const HttpRequest& request, unsigned version) {
    const auto expect = request.headers.get("expect");
    return version >= 11 && expect && iequals(*expect, "100-continue");
}

}  // namespace http1_detail

// Serves HTTP/1.1 with keep-alive and pipelining on one stream. Pipelined requests already
// received are all answered before anything is written, and the answers leave in one
// write whenever the session would otherwise wait on the network.
template <class Stream>
class Http1Session {
public:
    // With a `slot`, the connection is marked idle while it waits between requests, and may
    // then be closed to make room for a new one. With a `recorder`, each request's line goes
    // to the request log.
    Http1Session(Stream& stream, const Handler& app, const Http1Limits& limits = {}, ConnectionSlot* slot = nullptr,
                 RequestRecorder* recorder = nullptr)
        : stream_(stream), app_(app), limits_(limits), deadline_(stream), slot_(slot), recorder_(recorder) {
        if (slot_ != nullptr) slot_->set_closer(stream_.get_executor(), [this] { close_now(); });
    }
    ~Http1Session() {
        if (slot_ != nullptr) {
            if (slot_->idle()) slot_->leave_idle();
            slot_->clear_closer();
        }
    }
    Http1Session(const Http1Session&) = delete;
    Http1Session& operator=(const Http1Session&) = delete;

    // Runs until the connection ends, or until a request upgrades it: that request comes
    // back to the caller, who destroys this session before running the next protocol.
    // `already_read` holds the bytes received while the protocol was sniffed.
    boost::asio::awaitable<std::optional<Http1Upgrade>> run(std::string_view already_read);

    // What this session's buffers hold in capacity now; the release rules are tested on it.
    std::size_t buffer_capacity() const {
        return in_.capacity() + out_.capacity() + request_.body.capacity() + response_.body.capacity();
    }

private:
    using error_code = http1_detail::error_code;

    boost::asio::awaitable<error_code> fill(const http1_detail::clock::duration* limit);
    boost::asio::awaitable<error_code> parse(bool whole, http1_detail::clock::time_point request_deadline);
    boost::asio::awaitable<error_code> flush();
    boost::asio::awaitable<void> close_after_draining();
    void close_now();
    void release_large_buffers();
    void release_message_storage();
    // Fields that took more storage than this in one message are not kept for the next.
    static constexpr std::size_t retained_field_bytes = 8 * 1024;

    Stream& stream_;
    const Handler& app_;
    Http1Limits limits_;
    http1_detail::Deadline<Stream> deadline_;
    boost::beast::flat_buffer in_;
    std::string out_;
    std::optional<http1_detail::RequestReader> parser_;
    // The request being answered and its answer, kept for their storage between requests.
    HttpRequest request_;
    HttpResponse response_;
    ConnectionSlot* slot_;
    RequestRecorder* recorder_;
    // Chosen to be closed while idle, but a request came first: it is answered, then the
    // connection closes.
    bool closing_ = false;
};

template <class Stream>
void Http1Session<Stream>::release_message_storage() {
    release_large_storage(request_, limits_.retained_buffer_bytes, retained_field_bytes);
    release_large_storage(response_, limits_.retained_buffer_bytes, retained_field_bytes);
}

template <class Stream>
void Http1Session<Stream>::release_large_buffers() {
    if (out_.empty() && out_.capacity() > limits_.retained_buffer_bytes) std::string().swap(out_);
    if (in_.size() == 0 && in_.capacity() > limits_.retained_buffer_bytes) in_.shrink_to_fit();
}

// Reads what the network has into `in_`; with `limit`, the deadline moves that far ahead
// first (a new wait), without it the current deadline holds (the rest of one request).
template <class Stream>
boost::asio::awaitable<http1_detail::error_code> Http1Session<Stream>::fill(
    const http1_detail::clock::duration* limit) {
    namespace asio = boost::asio;
    if (limit != nullptr) deadline_.expire_after(*limit);
    auto [ec, n] = co_await stream_.async_read_some(DrainingBuffer(in_.prepare(http1_detail::read_chunk_bytes)),
                                                    nothrow_awaitable);
    in_.commit(n);
    co_return ec;
}

// Parses the header (or, with `whole`, the whole message) of the request in `parser_`:
// from the bytes already buffered when they hold it, else after sending the responses
// gathered so far, from the network, within the request's deadline.
template <class Stream>
boost::asio::awaitable<http1_detail::error_code> Http1Session<Stream>::parse(
    bool whole, http1_detail::clock::time_point request_deadline) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto& parser = *parser_;
    parser.eager(whole);
    for (;;) {
        if (whole ? parser.is_done() : parser.is_header_done()) co_return error_code{};
        if (in_.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put(in_.data(), ec);
            in_.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        if (auto write_ec = co_await flush()) co_return write_ec;
        deadline_.expire_at(request_deadline);
        auto ec = co_await fill(nullptr);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
            ec = {};
            parser.put_eof(ec);
            if (ec) co_return ec;
            continue;
        }
        if (ec) co_return ec;
    }
}

// Sends the gathered responses: first straight into the socket's send buffer, which
// takes a small answer whole, and only what is left with an asynchronous write under
// the write deadline.
template <class Stream>
boost::asio::awaitable<http1_detail::error_code> Http1Session<Stream>::flush() {
    namespace asio = boost::asio;
    if (out_.empty()) co_return error_code{};
    error_code ec;
    std::size_t written = stream_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        written = 0;
    }
    if (!ec && written < out_.size()) {
        deadline_.expire_after(limits_.write_timeout);
        auto [write_ec, n] = co_await asio::async_write(
            stream_, asio::buffer(out_.data() + written, out_.size() - written), nothrow_awaitable);
        ec = write_ec;
    }
    out_.clear();
    if (out_.capacity() > limits_.retained_buffer_bytes) std::string().swap(out_);
    co_return ec;
}

template <class Stream>
boost::asio::awaitable<void> Http1Session<Stream>::close_after_draining() {
    namespace asio = boost::asio;
    http1_detail::shutdown_send(stream_);
    deadline_.expire_after(limits_.linger_timeout);
    std::size_t total = in_.size();
    in_.clear();
    while (total < limits_.linger_limit_bytes) {
        auto [ec, n] = co_await stream_.async_read_some(in_.prepare(http1_detail::read_chunk_bytes), nothrow_awaitable);
        if (ec) break;
        total += n;
    }
    http1_detail::close_stream(stream_);
}

template <class Stream>
void Http1Session<Stream>::close_now() {
    http1_detail::shutdown_send(stream_);
    http1_detail::close_stream(stream_);
}

template <class Stream>
boost::asio::awaitable<std::optional<Http1Upgrade>> Http1Session<Stream>::run(std::string_view already_read) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    using http1_detail::clock;

    in_.commit(asio::buffer_copy(in_.prepare(already_read.size()), asio::buffer(already_read)));
    for (;;) {
        if (out_.size() >= http1_detail::write_batch_bytes) {
            if (co_await flush()) co_return std::nullopt;
        }
        release_large_buffers();
        if (in_.size() == 0) {
            if (co_await flush()) co_return std::nullopt;
            if (slot_ != nullptr) slot_->enter_idle();
            auto ec = co_await fill(&limits_.idle_timeout);
            if (slot_ != nullptr && !slot_->leave_idle()) closing_ = true;
            if (ec) co_return std::nullopt;
        }
        // The whole request, header and body, has one deadline from its first byte.
        const clock::time_point request_deadline = clock::now() + limits_.request_timeout;

        parser_.reset();
        parser_.emplace(request_);
        parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit_bytes));
        // The body limit is applied by hand below, so that an oversized request still
        // reaches the application with its headers.
        parser_->body_limit(boost::none);
        {
            auto ec = co_await parse(false, request_deadline);
            // Each refusal writes, then drains, inline: folded into one helper coroutine,
            // GCC 12 emitted a trap in its cold path and the server died on bad input.
            if (ec == http::error::header_limit) {
                append_refusal(out_, 431);
                if (co_await flush()) co_return std::nullopt;
                co_await close_after_draining();
                co_return std::nullopt;
            }
            if (http1_detail::is_parse_error(ec)) {
                append_refusal(out_, 400);
                if (co_await flush()) co_return std::nullopt;
                co_await close_after_draining();
                co_return std::nullopt;
            }
            if (ec) co_return std::nullopt;
        }

        HttpRequest& request = request_;
        const unsigned version = parser_->version();
        const bool head = parser_->method() == http::verb::head;
        bool keep_alive = http1_detail::request_keep_alive(request, version) && !closing_;
        bool unread_body = false;

        if (!parser_->is_done()) {
            auto length = parser_->content_length();
            if (length && *length > max_request_body_bytes) {
                request.body_too_large = true;
                unread_body = true;
            } else {
                if (http1_detail::expects_continue(request, version)) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
                parser_->body_limit(max_request_body_bytes);
                auto ec = co_await parse(true, request_deadline);
                if (ec == http::error::body_limit) {
                    request.body_too_large = true;
                    unread_body = true;
                } else if (http1_detail::is_parse_error(ec)) {
                    append_refusal(out_, 400);
                    if (co_await flush()) co_return std::nullopt;
                    co_await close_after_draining();
                    co_return std::nullopt;
                } else if (ec) {
                    co_return std::nullopt;
                }
            }
        }
        if (unread_body) {
            keep_alive = false;
            request.body.clear();
        }

        HttpResponse& response = response_;
        call_app(app_, request, response, recorder_, RequestProtocol::http1);

        if (response.websocket_upgrade) {
            if (co_await flush()) co_return std::nullopt;
            co_return Http1Upgrade{http1_detail::detached_request(request, version)};
        }
        parser_.reset();
        append_response(out_, response, version, head, keep_alive);
        // The next request and answer reuse this storage, unless it grew large for this one.
        release_message_storage();
        if (unread_body || !keep_alive) {
            if (co_await flush()) co_return std::nullopt;
        }
        if (unread_body) {
            co_await close_after_draining();
            co_return std::nullopt;
        }
        if (!keep_alive) {
            close_now();
            co_return std::nullopt;
        }
    }
}

}  // namespace quiven
