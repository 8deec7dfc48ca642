#include "main/http_session.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "main/http2_session.hpp"
#include "main/sniff.hpp"
#include "main/websocket_session.hpp"

namespace quiven {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Our own choices: how long a kept-alive connection may sit between requests, how long
// one request (header and body) may take to arrive, and how long a response may take
// to leave.
constexpr std::chrono::seconds idle_timeout{60};
constexpr std::chrono::seconds request_timeout{30};
constexpr std::chrono::seconds write_timeout{30};
constexpr std::size_t header_limit_bytes = 16 * 1024;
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

bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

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

HttpResponse call_app(const Handler& app, const HttpRequest& request) {
    try {
        return app(request);
    } catch (const std::exception& e) {
        spdlog::error("request handler failed: {}", e.what());
    } catch (...) {
        spdlog::error("request handler failed with an unknown exception");
    }
    return text_response(500, "Internal Server Error");
}

// Writes `response` for `request`; the body is dropped for HEAD and for statuses
// that carry none.
asio::awaitable<error_code> write_response(beast::tcp_stream& stream, HttpResponse response, unsigned version,
                                           bool head, bool keep_alive) {
    Response out;
    out.version(version);
    out.result(response.status);
    for (const auto& [name, value] : response.headers) out.insert(name, value);

    const bool bodiless = has_no_body(response.status);
    if (!bodiless) {
        const bool gzip = response.headers.get("content-encoding") == std::optional<std::string_view>("gzip");
        if (gzip && !response.headers.contains("content-length") && version >= 11) {
            out.chunked(true);
        } else {
            out.content_length(response.body.size());
        }
        if (!head) out.body() = std::move(response.body);
    }
    out.keep_alive(keep_alive);

    stream.expires_after(write_timeout);
    http::serializer<false, http::string_body> serializer{out};
    if (head || bodiless) {
        auto [ec, n] = co_await http::async_write_header(stream, serializer, nothrow_awaitable);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, serializer, nothrow_awaitable);
    co_return ec;
}

// An answer of the HTTP layer itself, to a request it could not read.
asio::awaitable<error_code> write_refusal(beast::tcp_stream& stream, http::status status) {
    http::response<http::empty_body> out{status, 11};
    out.content_length(0);
    out.keep_alive(false);
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await http::async_write(stream, out, nothrow_awaitable);
    co_return ec;
}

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

asio::awaitable<void> run_http1_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        const ServerContext& context) {
    std::optional<http::request_parser<http::string_body>> parser;
    for (;;) {
        if (buffer.size() == 0) {
            stream.expires_after(idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(read_chunk_bytes), nothrow_awaitable);
            if (ec) co_return;
            buffer.commit(n);
        }

        parser.emplace();
        parser->header_limit(header_limit_bytes);
        // The body limit is applied by hand below, so that an oversized request still
        // reaches the application with its headers.
        parser->body_limit(boost::none);
        stream.expires_after(request_timeout);
        {
            auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, nothrow_awaitable);
            if (ec == http::error::header_limit) {
                co_await write_refusal(stream, http::status::request_header_fields_too_large);
                co_return co_await close_after_draining(stream);
            }
            if (is_parse_error(ec)) {
                co_await write_refusal(stream, http::status::bad_request);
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
                if (expects_continue(header)) {
                    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(continue_line), nothrow_awaitable);
                    if (ec) co_return;
                }
                parser->body_limit(max_request_body_bytes);
                auto [ec, n] = co_await http::async_read(stream, buffer, *parser, nothrow_awaitable);
                if (ec == http::error::body_limit) {
                    request.body_too_large = true;
                    unread_body = true;
                } else if (is_parse_error(ec)) {
                    co_await write_refusal(stream, http::status::bad_request);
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
            stream.expires_never();
            co_await run_websocket_session(stream.release_socket(), parser->release(), context.state);
            co_return;
        }

        auto ec = co_await write_response(stream, std::move(response), version, head, keep_alive);
        if (ec) co_return;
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
