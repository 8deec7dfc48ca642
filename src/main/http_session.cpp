#include "main/http_session.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "main/http2_session.hpp"
#include "main/limits.hpp"
#include "main/nothrow_awaitable.hpp"
#include "main/router.hpp"
#include "main/sniff.hpp"
#include "main/websocket_session.hpp"

namespace quiven {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using limits::idle_timeout;
using limits::request_timeout;
using limits::write_timeout;

constexpr std::size_t read_chunk_bytes = 16 * 1024;

// Before closing a connection whose request we did not read to the end, keep reading
// (and dropping) what the client still sends for a while: closing with unread bytes
// makes the kernel reset the connection, and the client may lose our answer.
constexpr std::chrono::seconds linger_timeout{5};
constexpr std::size_t linger_limit_bytes = 8 * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool expects_continue(const Request& request) {
    auto it = request.find(http::field::expect);
    return request.version() >= 11 && it != request.end() && iequals(it->value(), "100-continue");
}

HttpRequest to_http_request(const Request& request) {
    HttpRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// Appends what `serializer` produces (the header alone when `header_only`) to `out`:
// responses are gathered there and leave in one write.
template <class Body>
error_code append_serialized(std::string& out, http::serializer<false, Body>& serializer, bool header_only) {
    serializer.split(header_only);
    error_code ec;
    do {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
        if (ec) return ec;
    } while (header_only ? !serializer.is_header_done() : !serializer.is_done());
    return ec;
}

// Appends `response` for `request` to `out`; the body is dropped for HEAD and for
// statuses that carry none.
error_code append_response(std::string& out, HttpResponse response, unsigned version, bool head, bool keep_alive) {
    Response message;
    message.version(version);
    message.result(response.status);
    for (const auto& [name, value] : response.headers) message.insert(name, value);

    const bool bodiless = status_has_no_body(response.status);
    if (!bodiless) {
        const bool gzip = response.headers.get("content-encoding") == std::optional<std::string_view>("gzip");
        if (gzip && !response.headers.contains("content-length") && version >= 11) {
            message.chunked(true);
        } else {
            message.content_length(response.body.size());
        }
        if (!head) message.body() = std::move(response.body);
    }
    message.keep_alive(keep_alive);

    http::serializer<false, http::string_body> serializer{message};
    return append_serialized(out, serializer, head || bodiless);
}

// An answer of the HTTP layer itself, to a request it could not read.
void append_refusal(std::string& out, http::status status) {
    http::response<http::empty_body> message{status, 11};
    message.content_length(0);
    message.keep_alive(false);
    http::serializer<false, http::empty_body> serializer{message};
    append_serialized(out, serializer, false);
}

// Sends the gathered responses in one write.
asio::awaitable<error_code> flush(beast::tcp_stream& stream, std::string& out) {
    if (out.empty()) co_return error_code{};
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), nothrow_awaitable);
    out.clear();
    co_return ec;
}

// Stands in for the socket when a request is parsed from the bytes already received:
// it never reads, so Beast's reader parses what is buffered and stops where it would
// have to wait for the network.
struct BufferedBytesOnly {
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers&, error_code& ec) {
        ec = asio::error::would_block;
        return 0;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        read_some(buffers, ec);
        throw boost::system::system_error(ec);
    }
};

asio::awaitable<void> close_after_draining(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_timeout);
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    while (total < linger_limit_bytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow_awaitable);
        if (ec) break;
        total += n;
    }
    stream.close();
}

asio::awaitable<void> close_now(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    co_return;
}

// Reads the header (or, with `whole`, the whole message) of the request in `parser`:
// from the bytes already buffered when they hold it, else after sending the responses
// gathered so far, from the network. Pipelined requests that arrived together are so
// answered with one write, and a client waiting for an answer before it sends more is
// never kept waiting by us.
asio::awaitable<error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser, bool whole,
                                         std::string& out) {
    BufferedBytesOnly buffered;
    error_code ec;
    if (whole) {
        http::read(buffered, buffer, parser, ec);
    } else {
        http::read_header(buffered, buffer, parser, ec);
    }
    if (ec != asio::error::would_block) co_return ec;

    if (auto write_ec = co_await flush(stream, out)) co_return write_ec;
    stream.expires_after(request_timeout);
    if (whole) {
        std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, nothrow_awaitable);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, nothrow_awaitable);
    }
    co_return ec;
}

// Responses gathered past this size are sent before the next request is read.
constexpr std::size_t write_batch_bytes = 64 * 1024;

asio::awaitable<void> run_http1_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        const ServerContext& context) {
    std::optional<http::request_parser<http::string_body>> parser;
    std::string out;
    for (;;) {
        if (out.size() >= write_batch_bytes) {
            if (co_await flush(stream, out)) co_return;
        }
        if (buffer.size() == 0) {
            if (co_await flush(stream, out)) co_return;
            stream.expires_after(idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(read_chunk_bytes), nothrow_awaitable);
            if (ec) co_return;
            buffer.commit(n);
        }

        parser.emplace();
        parser->header_limit(limits::header_block_bytes);
        // The body limit is applied by hand below, so that an oversized request still
        // reaches the application with its headers.
        parser->body_limit(boost::none);
        {
            auto ec = co_await read_request(stream, buffer, *parser, false, out);
            // Each refusal writes, then drains, inline: folded into one helper coroutine,
            // GCC 12 emitted a trap in its cold path and the server died on bad input.
            if (ec == http::error::header_limit) {
                append_refusal(out, http::status::request_header_fields_too_large);
                if (co_await flush(stream, out)) co_return;
                co_return co_await close_after_draining(stream);
            }
            if (is_parse_error(ec)) {
                append_refusal(out, http::status::bad_request);
                if (co_await flush(stream, out)) co_return;
                co_return co_await close_after_draining(stream);
            }
            if (ec) co_return;
        }

        const Request& header = parser->get();
        HttpRequest request = to_http_request(header);
        const unsigned version = header.version();
        const bool head = header.method() == http::verb::head;
        bool keep_alive = header.keep_alive();
        bool unread_body = false;

        if (!parser->is_done()) {
            auto length = parser->content_length();
            if (length && *length > max_request_body_bytes) {
                request.body_too_large = true;
                unread_body = true;
            } else {
                if (expects_continue(header)) out += "HTTP/1.1 100 Continue\r\n\r\n";
                parser->body_limit(max_request_body_bytes);
                auto ec = co_await read_request(stream, buffer, *parser, true, out);
                if (ec == http::error::body_limit) {
                    request.body_too_large = true;
                    unread_body = true;
                } else if (is_parse_error(ec)) {
                    append_refusal(out, http::status::bad_request);
                    if (co_await flush(stream, out)) co_return;
                    co_return co_await close_after_draining(stream);
                } else if (ec) {
                    co_return;
                }
            }
        }
        if (unread_body) {
            keep_alive = false;
        } else {
            request.body = std::move(parser->get().body());
        }

        HttpResponse response = call_app(context.app, request);

        if (response.websocket_upgrade) {
            if (co_await flush(stream, out)) co_return;
            stream.expires_never();
            co_await run_websocket_session(stream.release_socket(), parser->release(), context.state);
            co_return;
        }

        if (append_response(out, std::move(response), version, head, keep_alive)) co_return;
        if (unread_body || !keep_alive) {
            if (co_await flush(stream, out)) co_return;
        }
        if (unread_body) co_return co_await close_after_draining(stream);
        if (!keep_alive) co_return co_await close_now(stream);
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const ServerContext& context) {
    beast::tcp_stream stream(std::move(socket));
    std::string received;
    stream.expires_after(idle_timeout);
    for (;;) {
        const SniffResult sniff = sniff_protocol(received);
        if (sniff == SniffResult::http2) {
            stream.expires_never();
            co_await run_http2_session(stream.release_socket(), std::move(received), context.app);
            co_return;
        }
        if (sniff == SniffResult::http1) break;
        const std::size_t old_size = received.size();
        received.resize(old_size + read_chunk_bytes);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(received.data() + old_size, read_chunk_bytes),
                                                       nothrow_awaitable);
        received.resize(old_size + n);
        if (ec) co_return;
    }

    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
    co_await run_http1_session(stream, buffer, context);
}

}  // namespace quiven
