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
#include <boost/asio/ip/tcp.hpp>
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
#include "net/http1_writer.hpp"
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
    duration linger_timeout = limits::linger_timeout;
    std::size_t linger_limit_bytes = limits::linger_limit_bytes;
    std::size_t header_limit_bytes = limits::header_block_bytes;
    std::size_t retained_buffer_bytes = limits::retained_buffer_bytes;
};

// A /ws request that passed the upgrade checks, handed over without the session's own
// buffers (the body, if a client sent one, is dropped: the handshake never reads it).
struct Http1Upgrade {
    boost::beast::http::request<boost::beast::http::string_body> request;
};

namespace http1_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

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
    // then be closed to make room for a new one; at the cap also while a request's bytes stop
    // coming. With a `recorder`, each request's line goes to the request log.
    Http1Session(Stream& stream, const Handler& app, const Http1Limits& limits = {}, ConnectionSlot* slot = nullptr,
                 RequestRecorder* recorder = nullptr)
        : stream_(stream),
          app_(app),
          limits_(limits),
          deadline_(stream),
          lease_(slot, stream.get_executor(), [this] { close_now(); }),
          recorder_(recorder) {}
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

    // What reading one request came to: a request to answer, a request refused with
    // `refusal` (an HTTP status), or the end of the connection.
    struct ReadResult {
        enum class Outcome { request, refused, ended } outcome;
        unsigned refusal = 0;
    };
    // What follows an answer.
    enum class AfterAnswer { next_request, upgrade, linger, close };

    // The steps of one exchange, in the order `run` takes them.
    boost::asio::awaitable<bool> wait_for_request();
    boost::asio::awaitable<ReadResult> read_request();
    AfterAnswer answer();

    boost::asio::awaitable<error_code> fill(const http1_detail::clock::duration* limit);
    boost::asio::awaitable<error_code> parse(bool whole, http1_detail::clock::time_point request_deadline);
    error_code held_too_much(bool in_header) const;
    boost::asio::awaitable<error_code> flush();
    boost::asio::awaitable<void> close_after_draining();
    void close_now();
    void release_large_buffers();
    void release_message_storage();

    Stream& stream_;
    const Handler& app_;
    Http1Limits limits_;
    http1_detail::Deadline<Stream> deadline_;
    boost::beast::flat_buffer in_;
    std::string out_;
    std::optional<http1_detail::RequestReader> parser_;
    // The parser's own header limit holds for one call of it; the header block is counted
    // here across all of them.
    std::size_t header_bytes_ = 0;
    // The request being answered and its answer, kept for their storage between requests.
    HttpRequest request_;
    HttpResponse response_;
    // What the parser knew of the request being answered.
    unsigned version_ = 11;
    bool head_ = false;
    bool keep_alive_ = true;
    // Refused as too large before its body was read: the connection closes after the answer.
    bool unread_body_ = false;
    // When the request being answered was all there, for the request log: the clock read that
    // started its deadline, unless more of its bytes had to be waited for after it.
    std::optional<http1_detail::clock::time_point> received_;
    ConnectionLease lease_;
    RequestRecorder* recorder_;
    // Chosen to be closed, but a request came first: it is answered, then the connection
    // closes.
    bool closing_ = false;
};

template <class Stream>
void Http1Session<Stream>::release_message_storage() {
    release_large_storage(request_, limits_.retained_buffer_bytes, limits::retained_field_bytes);
    release_large_storage(response_, limits_.retained_buffer_bytes, limits::retained_field_bytes);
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
    auto [ec, n] =
        co_await stream_.async_read_some(DrainingBuffer(in_.prepare(limits::read_chunk_bytes)), nothrow_awaitable);
    in_.commit(n);
    co_return ec;
}

// Whether the bytes the parser holds back, waiting for more, passed what we keep for them:
// the header block as a whole, or in a chunked body the chunk-size line with its extensions
// (after the CRLF that ends the previous chunk's data) and the trailer. Nothing else is ever
// held back: body bytes go to the request as they arrive.
template <class Stream>
http1_detail::error_code Http1Session<Stream>::held_too_much(bool in_header) const {
    namespace http = boost::beast::http;
    const auto& parser = *parser_;
    if (in_header) {
        const std::size_t held = header_bytes_ + (parser.is_header_done() ? 0 : in_.size());
        if (held > limits_.header_limit_bytes) return http::error::header_limit;
        return {};
    }
    if (!parser.chunked() || parser.is_done()) return {};
    std::string_view pending(static_cast<const char*>(in_.data().data()), in_.size());
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    const std::size_t eol = pending.find("\r\n");
    const std::size_t line = eol == std::string_view::npos ? pending.size() : eol;
    if (line > limits::chunk_line_bytes) return http::error::bad_chunk_extension;
    if (eol != std::string_view::npos && pending.size() - eol - 2 > limits::trailer_block_bytes)
        return http::error::header_limit;
    return {};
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
            const bool in_header = !parser.is_header_done();
            error_code ec;
            const std::size_t used = parser.put(in_.data(), ec);
            in_.consume(used);
            if (in_header) header_bytes_ += used;
            if (ec && ec != http::error::need_more) co_return ec;
            if (auto held = held_too_much(in_header)) co_return held;
            if (!ec && used > 0) continue;
        }
        if (auto write_ec = co_await flush()) co_return write_ec;
        received_.reset();
        // The request's bytes so far came just now; what follows is the peer's to send.
        lease_.progress(http1_detail::clock::now());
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
        lease_.working();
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
        auto [ec, n] = co_await stream_.async_read_some(in_.prepare(limits::read_chunk_bytes), nothrow_awaitable);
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

// Sends what is gathered once it is a batch, and waits (marked idle in the registry) for
// the first bytes of the next request when none are buffered. False: the connection ended.
template <class Stream>
boost::asio::awaitable<bool> Http1Session<Stream>::wait_for_request() {
    if (out_.size() >= limits::write_batch_bytes) {
        if (co_await flush()) co_return false;
    }
    release_large_buffers();
    if (in_.size() == 0) {
        if (co_await flush()) co_return false;
        // Chosen to make room while busy: it ends now instead of waiting.
        if (!lease_.enter_idle()) co_return false;
        auto ec = co_await fill(&limits_.idle_timeout);
        if (!lease_.leave_idle()) closing_ = true;
        if (ec) co_return false;
    }
    co_return true;
}

// Reads one request, header and body, into `request_`, under one deadline from its first
// byte. A body declared or found too large is not read: the request goes on marked
// `body_too_large`, so the application answers it with its headers.
template <class Stream>
boost::asio::awaitable<typename Http1Session<Stream>::ReadResult> Http1Session<Stream>::read_request() {
    namespace http = boost::beast::http;
    using Outcome = typename ReadResult::Outcome;
    // What the parser's errors mean to the client: 431 for a header block (or trailer) over
    // its limit, 400 for bytes that are no request; other errors end the connection.
    const auto refusal = [](const error_code& ec) -> unsigned {
        if (ec == http::error::header_limit) return 431;
        return http1_detail::is_parse_error(ec) ? 400 : 0;
    };
    const http1_detail::clock::time_point started = http1_detail::clock::now();
    const http1_detail::clock::time_point request_deadline = started + limits_.request_timeout;
    received_ = started;

    parser_.reset();
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit_bytes));
    // The body limit is applied by hand below, so that an oversized request still
    // reaches the application with its headers.
    parser_->body_limit(boost::none);
    header_bytes_ = 0;
    if (auto ec = co_await parse(false, request_deadline)) {
        if (const unsigned status = refusal(ec)) co_return ReadResult{Outcome::refused, status};
        co_return ReadResult{Outcome::ended};
    }

    version_ = parser_->version();
    head_ = parser_->method() == http::verb::head;
    keep_alive_ = http1_detail::request_keep_alive(request_, version_) && !closing_;
    unread_body_ = false;
    if (!parser_->is_done()) {
        auto length = parser_->content_length();
        if (length && *length > max_request_body_bytes) {
            unread_body_ = true;
        } else {
            if (http1_detail::expects_continue(request_, version_)) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
            parser_->body_limit(max_request_body_bytes);
            auto ec = co_await parse(true, request_deadline);
            if (ec == http::error::body_limit) {
                unread_body_ = true;
            } else if (const unsigned status = refusal(ec)) {
                co_return ReadResult{Outcome::refused, status};
            } else if (ec) {
                co_return ReadResult{Outcome::ended};
            }
        }
    }
    if (unread_body_) {
        request_.body_too_large = true;
        keep_alive_ = false;
        request_.body.clear();
    }
    co_return ReadResult{Outcome::request};
}

// Runs the application on the request and gathers its answer. Everything but the next
// request wants what is gathered sent at once: an upgrade leaves with the answers before it.
template <class Stream>
typename Http1Session<Stream>::AfterAnswer Http1Session<Stream>::answer() {
    call_app(app_, request_, response_, recorder_, RequestProtocol::http1, received_);
    if (response_.websocket_upgrade) return AfterAnswer::upgrade;
    parser_.reset();
    append_response(out_, response_, version_, head_, keep_alive_);
    // The next request and answer reuse this storage, unless it grew large for this one.
    release_message_storage();
    if (unread_body_) return AfterAnswer::linger;
    if (!keep_alive_) return AfterAnswer::close;
    return AfterAnswer::next_request;
}

template <class Stream>
boost::asio::awaitable<std::optional<Http1Upgrade>> Http1Session<Stream>::run(std::string_view already_read) {
    namespace asio = boost::asio;
    using Outcome = typename ReadResult::Outcome;

    in_.commit(asio::buffer_copy(in_.prepare(already_read.size()), asio::buffer(already_read)));
    for (;;) {
        if (!co_await wait_for_request()) co_return std::nullopt;
        const ReadResult read = co_await read_request();
        if (read.outcome == Outcome::ended) co_return std::nullopt;
        // Refuse and linger. The steps that write and wait stay inline here: folded into
        // helper coroutines, GCC 12 emitted a trap in their code and the server died.
        if (read.outcome == Outcome::refused) {
            append_refusal(out_, read.refusal);
            if (co_await flush()) co_return std::nullopt;
            co_await close_after_draining();
            co_return std::nullopt;
        }
        const AfterAnswer next = answer();
        if (next == AfterAnswer::next_request) continue;
        if (co_await flush()) co_return std::nullopt;
        if (next == AfterAnswer::upgrade) co_return Http1Upgrade{http1_detail::detached_request(request_, version_)};
        if (next == AfterAnswer::linger) {
            co_await close_after_draining();
            co_return std::nullopt;
        }
        close_now();
        co_return std::nullopt;
    }
}

// The server's session over a TCP socket is compiled once, in http_session.cpp; the
// allocation tests, which drive that same session, link it instead of compiling it again.
extern template class Http1Session<boost::asio::ip::tcp::socket>;

}  // namespace quiven
