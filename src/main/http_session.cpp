#include "main/http_session.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "main/http1_session.hpp"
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

constexpr std::size_t sniff_chunk_bytes = 16 * 1024;

// Fields whose value Beast would rewrite or merge with its own framing and keep-alive
// fields; a response carrying one is written by Beast's serializer itself.
bool is_framing_field(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

// The general path, for responses the direct writer does not cover: Beast builds the
// message and serializes it.
void append_with_beast(std::string& out, const HttpResponse& response, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> message;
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
        if (!head) message.body() = response.body;
    }
    message.keep_alive(keep_alive);

    http::serializer<false, http::string_body> serializer{message};
    serializer.split(head || bodiless);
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
        if (ec) return;
    } while ((head || bodiless) ? !serializer.is_header_done() : !serializer.is_done());
}

void append_number(std::string& out, std::size_t n, int base) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
    out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

}  // namespace

void append_response(std::string& out, const HttpResponse& response, unsigned version, bool head, bool keep_alive) {
    const unsigned status = response.status;
    const bool bodiless = status_has_no_body(status);
    const bool chunked = !bodiless && version >= 11 &&
                         response.headers.get("content-encoding") == std::optional<std::string_view>("gzip");
    // Beast writes an empty chunked body as two last chunks; that shape is left to it too.
    bool direct = status <= 999 && !(chunked && response.body.empty());
    for (const auto& field : response.headers) direct = direct && !is_framing_field(field.first);
    if (!direct) return append_with_beast(out, response, version, head, keep_alive);

    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    const char start[] = {'H',
                          'T',
                          'T',
                          'P',
                          '/',
                          static_cast<char>('0' + version / 10),
                          '.',
                          static_cast<char>('0' + version % 10),
                          ' ',
                          static_cast<char>('0' + status / 100),
                          static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10),
                          ' '};
    out.append(start, sizeof start);
    out += reason;
    out += "\r\n";

    // Beast keeps a repeated field name beside the earlier field of that name: each
    // name is written, with all of its fields, where it first appears.
    const auto begin = response.headers.begin();
    const auto end = response.headers.end();
    for (auto it = begin; it != end; ++it) {
        bool seen = false;
        for (auto earlier = begin; earlier != it && !seen; ++earlier) seen = iequals(earlier->first, it->first);
        if (seen) continue;
        append_field(out, it->first, trim_ows(it->second));
        for (auto later = it + 1; later != end; ++later) {
            if (iequals(later->first, it->first)) append_field(out, later->first, trim_ows(later->second));
        }
    }

    if (!bodiless) {
        if (chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        } else {
            out += "Content-Length: ";
            append_number(out, response.body.size(), 10);
            out += "\r\n";
        }
    }
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";

    if (head || bodiless) return;
    if (!chunked) {
        out += response.body;
        return;
    }
    append_number(out, response.body.size(), 16);
    out += "\r\n";
    out += response.body;
    out += "\r\n0\r\n\r\n";
}

void append_refusal(std::string& out, unsigned status) {
    HttpResponse refusal;
    refusal.status = status;
    append_response(out, refusal, 11, false, false);
}

asio::awaitable<void> serve_connection(tcp::socket socket, const ServerContext& context) {
    std::string received;
    {
        http1_detail::Deadline<tcp::socket> deadline(socket);
        deadline.expire_after(Http1Limits{}.idle_timeout);
        for (;;) {
            const SniffResult sniff = sniff_protocol(received);
            if (sniff == SniffResult::http2) break;
            if (sniff == SniffResult::http1) break;
            const std::size_t old_size = received.size();
            received.resize(old_size + sniff_chunk_bytes);
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(received.data() + old_size, sniff_chunk_bytes),
                                                           asio::as_tuple(asio::use_awaitable));
            received.resize(old_size + n);
            if (ec) co_return;
        }
    }
    if (sniff_protocol(received) == SniffResult::http2) {
        co_await run_http2_session(std::move(socket), std::move(received), context.app);
        co_return;
    }

    std::optional<Http1Upgrade> upgrade;
    {
        // Answers leave with a direct write that must not block the worker: the socket
        // is non-blocking while HTTP/1.1 owns it.
        error_code ec;
        socket.non_blocking(true, ec);
        if (ec) co_return;
        Http1Session<tcp::socket> session(socket, context.app);
        upgrade = co_await session.run(received);
        std::string().swap(received);
        socket.non_blocking(false, ec);
        if (ec) co_return;
    }
    // The HTTP/1.1 session, with its parser and buffers, is gone before the WebSocket
    // session starts.
    if (upgrade) co_await run_websocket_session(std::move(socket), std::move(upgrade->request), context.state);
}

}  // namespace quiven
