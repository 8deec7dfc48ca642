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
    // The keep-alive decision of Beast's request message: its first Connection field, by
    // the version's default.
    bool keep_alive() const {
        if (version_ < 11) return connection_ && connection_keep_alive_;
        return !connection_ || !connection_close_;
    }
    // An HTTP/1.1 request whose first Expect field asks for 100 Continue.
    bool expects_continue() const { return version_ >= 11 && expect_continue_; }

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
    void on_field_impl(http::field field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        ec = {};
        // The two fields the session reads itself are noted here, by the name Beast's parser
        // has already told apart, instead of looked up in every request's fields.
        if (field == http::field::connection && !connection_) {
            connection_ = true;
            http::token_list tokens{value};
            connection_close_ = tokens.exists("close");
            connection_keep_alive_ = tokens.exists("keep-alive");
        } else if (field == http::field::expect && !expect_) {
            expect_ = true;
            expect_continue_ = iequals(std::string_view(value.data(), value.size()), "100-continue");
        }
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
    // Whether a Connection (an Expect) field came, and what the first one said.
    bool connection_ = false;
    bool connection_close_ = false;
    bool connection_keep_alive_ = false;
    bool expect_ = false;
    bool expect_continue_ = false;
};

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

    // What the bytes received so far came to for the request being read: the whole request
    // (to answer), a need for more bytes, a request refused with `refusal` (an HTTP status),
    // or the end of the connection.
    struct ReadResult {
        enum class Outcome { request, need_bytes, refused, ended } outcome;
        unsigned refusal = 0;
    };
    // What follows an answer.
    enum class AfterAnswer { next_request, upgrade, linger, close };
    // What the session waits for once the bytes received are used up. Each wait begins by
    // sending what is gathered, except `ended`.
    enum class Wait { batch_sent, next_request, rest_of_request, linger, close, upgrade, ended };

    // The steps of one exchange, in the order `serve_buffered` takes them. None of them does
    // I/O: they work on the bytes received and gather the answers; `run` alone reads and
    // writes, so a request already received costs no suspension.
    Wait serve_buffered();
    void begin_request();
    ReadResult read_request();
    AfterAnswer answer();

    http1_detail::error_code parse_buffered(bool whole);
    ReadResult failed(const http1_detail::error_code& ec) const;
    error_code held_too_much(bool in_header) const;
    std::size_t write_now(error_code& ec);
    void sent();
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
    // A request is being read: its header, or with `reading_body_` its body, is not all here.
    bool reading_ = false;
    bool reading_body_ = false;
    // The whole request, header and body, has one deadline from its first byte.
    http1_detail::clock::time_point request_deadline_{};
    // The peer ended its side while a request was being read.
    bool input_ended_ = false;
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

// Parses the header (or, with `whole`, the whole message) of the request in `parser_` from
// the bytes received. `need_more`: they do not hold it yet, and more may come.
template <class Stream>
http1_detail::error_code Http1Session<Stream>::parse_buffered(bool whole) {
    namespace http = boost::beast::http;
    auto& parser = *parser_;
    parser.eager(whole);
    for (;;) {
        if (whole ? parser.is_done() : parser.is_header_done()) return {};
        if (in_.size() > 0) {
            const bool in_header = !parser.is_header_done();
            error_code ec;
            const std::size_t used = parser.put(in_.data(), ec);
            in_.consume(used);
            if (in_header) header_bytes_ += used;
            if (ec && ec != http::error::need_more) return ec;
            if (auto held = held_too_much(in_header)) return held;
            if (!ec && used > 0) continue;
        }
        if (!input_ended_) return http::error::need_more;
        if (!parser.got_some()) return http::error::end_of_stream;
        error_code ec;
        parser.put_eof(ec);
        if (ec) return ec;
    }
}

// What a failed read means to the client: 431 for a header block (or trailer) over its
// limit, 400 for bytes that are no request; other errors end the connection.
template <class Stream>
typename Http1Session<Stream>::ReadResult Http1Session<Stream>::failed(const http1_detail::error_code& ec) const {
    using Outcome = typename ReadResult::Outcome;
    if (ec == boost::beast::http::error::header_limit) return {Outcome::refused, 431};
    if (http1_detail::is_parse_error(ec)) return {Outcome::refused, 400};
    return {Outcome::ended};
}

// Sends what is gathered straight into the socket's send buffer, which takes a small answer
// whole; returns how much it took. `run` sends the rest under the write deadline.
template <class Stream>
std::size_t Http1Session<Stream>::write_now(error_code& ec) {
    namespace asio = boost::asio;
    const std::size_t written = stream_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        return 0;
    }
    return written;
}

template <class Stream>
void Http1Session<Stream>::sent() {
    out_.clear();
    if (out_.capacity() > limits_.retained_buffer_bytes) std::string().swap(out_);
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

// Reads requests from the bytes received and answers them for as long as those hold whole
// requests; then says what to wait for. Answers gathered for requests received together
// leave in one write, or in batches when they grow large.
template <class Stream>
typename Http1Session<Stream>::Wait Http1Session<Stream>::serve_buffered() {
    using Outcome = typename ReadResult::Outcome;
    for (;;) {
        if (!reading_) {
            if (out_.size() >= limits::write_batch_bytes) return Wait::batch_sent;
            release_large_buffers();
            if (in_.size() == 0) return Wait::next_request;
            begin_request();
        }
        const ReadResult read = read_request();
        switch (read.outcome) {
            case Outcome::need_bytes: return Wait::rest_of_request;
            case Outcome::ended: return Wait::ended;
            case Outcome::refused:
                // Refuse and linger.
                append_refusal(out_, read.refusal);
                return Wait::linger;
            case Outcome::request: break;
        }
        switch (answer()) {
            case AfterAnswer::next_request: continue;
            case AfterAnswer::upgrade: return Wait::upgrade;
            case AfterAnswer::linger: return Wait::linger;
            case AfterAnswer::close: return Wait::close;
        }
    }
}

template <class Stream>
void Http1Session<Stream>::begin_request() {
    const http1_detail::clock::time_point started = http1_detail::clock::now();
    request_deadline_ = started + limits_.request_timeout;
    received_ = started;
    parser_.reset();
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit_bytes));
    // The body limit is applied by hand below, so that an oversized request still
    // reaches the application with its headers.
    parser_->body_limit(boost::none);
    header_bytes_ = 0;
    reading_ = true;
    reading_body_ = false;
}

// Reads one request, header and body, into `request_`, as far as the bytes received go. A
// body declared or found too large is not read: the request goes on marked
// `body_too_large`, so the application answers it with its headers.
template <class Stream>
typename Http1Session<Stream>::ReadResult Http1Session<Stream>::read_request() {
    namespace http = boost::beast::http;
    using Outcome = typename ReadResult::Outcome;
    if (!reading_body_) {
        if (auto ec = parse_buffered(false)) {
            if (ec == http::error::need_more) return {Outcome::need_bytes};
            reading_ = false;
            return failed(ec);
        }
        version_ = parser_->version();
        head_ = parser_->method() == http::verb::head;
        keep_alive_ = parser_->keep_alive() && !closing_;
        unread_body_ = false;
        if (!parser_->is_done()) {
            auto length = parser_->content_length();
            if (length && *length > max_request_body_bytes) {
                unread_body_ = true;
            } else {
                if (parser_->expects_continue()) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
                parser_->body_limit(max_request_body_bytes);
                reading_body_ = true;
            }
        }
    }
    if (reading_body_) {
        auto ec = parse_buffered(true);
        if (ec == http::error::need_more) return {Outcome::need_bytes};
        reading_body_ = false;
        if (ec == http::error::body_limit) {
            unread_body_ = true;
        } else if (ec) {
            reading_ = false;
            return failed(ec);
        }
    }
    reading_ = false;
    if (unread_body_) {
        request_.body_too_large = true;
        keep_alive_ = false;
        request_.body.clear();
    }
    return {Outcome::request};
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

    in_.commit(asio::buffer_copy(in_.prepare(already_read.size()), asio::buffer(already_read)));
    for (;;) {
        const Wait wait = serve_buffered();
        if (wait == Wait::ended) co_return std::nullopt;
        // Every wait begins by sending what is gathered: straight into the socket's send
        // buffer, and only what is left with an asynchronous write under the write deadline.
        // The writes and reads stay inline here, in the one coroutine: folded into helper
        // coroutines, GCC 12 emitted a trap in their code and the server died, and each
        // helper's frame cost every request.
        if (!out_.empty()) {
            error_code ec;
            const std::size_t written = write_now(ec);
            if (!ec && written < out_.size()) {
                lease_.working();
                deadline_.expire_after(limits_.write_timeout);
                auto [write_ec, n] = co_await asio::async_write(
                    stream_, asio::buffer(out_.data() + written, out_.size() - written), nothrow_awaitable);
                ec = write_ec;
            }
            sent();
            if (ec) co_return std::nullopt;
        }
        switch (wait) {
            case Wait::batch_sent: break;
            case Wait::next_request: {
                // Chosen to make room while busy: it ends now instead of waiting.
                if (!lease_.enter_idle()) co_return std::nullopt;
                deadline_.expire_after(limits_.idle_timeout);
                auto [ec, n] = co_await stream_.async_read_some(DrainingBuffer(in_.prepare(limits::read_chunk_bytes)),
                                                                nothrow_awaitable);
                in_.commit(n);
                if (!lease_.leave_idle()) closing_ = true;
                if (ec) co_return std::nullopt;
                break;
            }
            case Wait::rest_of_request: {
                received_.reset();
                // The request's bytes so far came just now; what follows is the peer's to send.
                lease_.progress(http1_detail::clock::now());
                deadline_.expire_at(request_deadline_);
                auto [ec, n] = co_await stream_.async_read_some(DrainingBuffer(in_.prepare(limits::read_chunk_bytes)),
                                                                nothrow_awaitable);
                in_.commit(n);
                if (ec == asio::error::eof) {
                    input_ended_ = true;
                } else if (ec) {
                    co_return std::nullopt;
                }
                break;
            }
            case Wait::linger: co_await close_after_draining(); co_return std::nullopt;
            case Wait::close: close_now(); co_return std::nullopt;
            case Wait::upgrade: co_return Http1Upgrade{http1_detail::detached_request(request_, version_)};
            case Wait::ended: co_return std::nullopt;
        }
    }
}

// The server's session over a TCP socket is compiled once, in http_session.cpp; the
// allocation tests, which drive that same session, link it instead of compiling it again.
extern template class Http1Session<boost::asio::ip::tcp::socket>;

}  // namespace quiven
