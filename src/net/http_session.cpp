#include "net/http_session.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http1_session.hpp"
#include "net/http2_session.hpp"
#include "net/limits.hpp"
#include "net/nothrow_awaitable.hpp"
#include "net/sniff.hpp"
#include "net/websocket_session.hpp"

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
    switch (name.size()) {
        case 10: return iequals(name, "connection");
        case 14: return iequals(name, "content-length");
        case 17: return iequals(name, "transfer-encoding");
        default: return false;
    }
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

// Writes into storage sized beforehand: one resize per answer instead of a checked
// append per piece.
class Cursor {
public:
    explicit Cursor(char* p) : p_(p) {}
    void put(std::string_view s) {
        // An empty view may hold a null pointer, which memcpy must never see.
        if (s.empty()) return;
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void put_field(std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    char* position() const { return p_; }

private:
    char* p_;
};

struct Number {
    char digits[20];
    std::size_t size;
    Number(std::size_t n, int base) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
        size = static_cast<std::size_t>(end - digits);
    }
    std::string_view view() const { return {digits, size}; }
};

// The order Beast writes fields in: it keeps a repeated name beside the earlier field of
// that name, so each name is written, with all of its fields, where it first appears.
// Nothing when there are more fields than an answer of ours ever has.
struct FieldOrder {
    static constexpr std::size_t capacity = 32;
    std::array<std::uint8_t, capacity> index;
    std::size_t size = 0;
};

std::optional<FieldOrder> field_order(const HeaderList& headers) {
    const std::size_t n = headers.size();
    if (n > FieldOrder::capacity) return std::nullopt;
    FieldOrder order;
    std::array<bool, FieldOrder::capacity> placed{};
    const auto begin = headers.begin();
    for (std::size_t i = 0; i < n; ++i) {
        if (placed[i]) continue;
        order.index[order.size++] = static_cast<std::uint8_t>(i);
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!placed[j] && iequals((begin + j)->first, (begin + i)->first)) {
                placed[j] = true;
                order.index[order.size++] = static_cast<std::uint8_t>(j);
            }
        }
    }
    return order;
}

}  // namespace

void append_response(std::string& out, const HttpResponse& response, unsigned version, bool head, bool keep_alive) {
    const unsigned status = response.status;
    const bool bodiless = status_has_no_body(status);
    // One walk over the fields: a framing field leaves the answer to Beast; the first
    // Content-Encoding decides the chunking.
    bool direct = status <= 999;
    std::optional<std::string_view> encoding;
    for (const auto& field : response.headers) {
        if (is_framing_field(field.first)) {
            direct = false;
            break;
        }
        if (!encoding && iequals(field.first, "content-encoding")) encoding = field.second;
    }
    const bool chunked = !bodiless && version >= 11 && encoding == std::optional<std::string_view>("gzip");
    // Beast writes an empty chunked body as two last chunks; that shape is left to it too.
    direct = direct && !(chunked && response.body.empty());
    const std::optional<FieldOrder> order = direct ? field_order(response.headers) : std::nullopt;
    if (!order) return append_with_beast(out, response, version, head, keep_alive);
    const auto fields = response.headers.begin();

    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    char start[] = "HTTP/1.1 200 ";
    start[5] = static_cast<char>('0' + version / 10);
    start[7] = static_cast<char>('0' + version % 10);
    start[9] = static_cast<char>('0' + status / 100);
    start[10] = static_cast<char>('0' + status / 10 % 10);
    start[11] = static_cast<char>('0' + status % 10);
    const std::string_view start_line(start, sizeof start - 1);
    const std::string_view content_length = "Content-Length: ";
    const std::string_view transfer_chunked = "Transfer-Encoding: chunked\r\n";
    std::string_view connection;
    if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n";
    if (version >= 11 && !keep_alive) connection = "Connection: close\r\n";
    const Number length(response.body.size(), chunked ? 16 : 10);
    const bool with_body = !head && !bodiless;
    const std::string_view body = response.body;

    std::size_t size = start_line.size() + reason.size() + 2;
    std::array<std::string_view, FieldOrder::capacity> values;
    for (std::size_t i = 0; i < order->size; ++i) {
        const auto& field = *(fields + order->index[i]);
        values[i] = trim_ows(field.second);
        size += field.first.size() + values[i].size() + 4;
    }
    if (!bodiless) size += chunked ? transfer_chunked.size() : content_length.size() + length.size + 2;
    size += connection.size() + 2;
    if (with_body) size += chunked ? length.size + 2 + body.size() + 7 : body.size();

    const std::size_t old_size = out.size();
    out.resize(old_size + size);
    Cursor cursor(out.data() + old_size);
    cursor.put(start_line);
    cursor.put(reason);
    cursor.put("\r\n");
    for (std::size_t i = 0; i < order->size; ++i) cursor.put_field((fields + order->index[i])->first, values[i]);
    if (!bodiless) {
        if (chunked) {
            cursor.put(transfer_chunked);
        } else {
            cursor.put(content_length);
            cursor.put(length.view());
            cursor.put("\r\n");
        }
    }
    cursor.put(connection);
    cursor.put("\r\n");
    if (with_body) {
        if (chunked) {
            cursor.put(length.view());
            cursor.put("\r\n");
            cursor.put(body);
            cursor.put("\r\n0\r\n\r\n");
        } else {
            cursor.put(body);
        }
    }
}

void append_refusal(std::string& out, unsigned status) {
    HttpResponse refusal;
    refusal.status = status;
    append_response(out, refusal, 11, false, false);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<void> serve_connection(tcp::socket socket, const ServerContext& context, ConnectionSlot slot) {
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
                                                           nothrow_awaitable);
            received.resize(old_size + n);
            if (ec) co_return;
        }
    }
    // The peer's address is asked for only when the request log wants it.
    std::optional<RequestRecorder> recorder;
    if (context.request_log != nullptr) {
        error_code ec;
        recorder.emplace(*context.request_log, endpoint_text(socket.remote_endpoint(ec)));
    }
    RequestRecorder* const recorder_ptr = recorder ? &*recorder : nullptr;
    if (sniff_protocol(received) == SniffResult::http2) {
        co_await run_http2_session(std::move(socket), std::move(received), context.app, Http2Timeouts{}, &slot,
                                   recorder_ptr);
        co_return;
    }

    std::optional<Http1Upgrade> upgrade;
    {
        // Answers leave with a direct write that must not block the worker: the socket
        // is non-blocking while HTTP/1.1 owns it.
        error_code ec;
        socket.non_blocking(true, ec);
        if (ec) co_return;
        Http1Session<tcp::socket> session(socket, context.app, Http1Limits{}, &slot, recorder_ptr);
        upgrade = co_await session.run(received);
        std::string().swap(received);
        socket.non_blocking(false, ec);
        if (ec) co_return;
    }
    // The HTTP/1.1 session, with its parser and buffers, is gone before the WebSocket
    // session starts.
    if (upgrade) {
        co_await run_websocket_session(std::move(socket), std::move(upgrade->request), context.state, {}, recorder_ptr);
    }
}

}  // namespace quiven
