#include "net/http_session.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "net/http1_session.hpp"
#include "net/http2_session.hpp"
#include "net/limits.hpp"
#include "net/nothrow_awaitable.hpp"
#include "net/sniff.hpp"
#include "net/websocket_session.hpp"

namespace quiven {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A client that began the HTTP/2 preface and broke it gets a connection error in HTTP/2's
// terms. Our side ends after it, and what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection under the GOAWAY.
asio::awaitable<void> refuse_http2_preface(tcp::socket& socket) {
    http1_detail::Deadline<tcp::socket> deadline(socket);
    deadline.expire_after(limits::http2_linger_time);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(http2_bad_preface_answer), nothrow_awaitable);
    if (ec) co_return;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (;;) {
        auto [read_ec, read] = co_await socket.async_read_some(asio::buffer(sink), nothrow_awaitable);
        if (read_ec) co_return;
    }
}

}  // namespace

// Declared extern in http1_session.hpp: the one copy of the server's HTTP/1.1 session.
template class Http1Session<tcp::socket>;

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
        // A peer that sends nothing, or stops before its protocol is known, stalls: at the cap
        // its slot goes to a newcomer.
        ConnectionLease lease(&slot, socket.get_executor(), [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        for (;;) {
            if (sniff_protocol(received) != SniffResult::need_more) break;
            if (!received.empty()) lease.progress(std::chrono::steady_clock::now());
            const std::size_t old_size = received.size();
            received.resize(old_size + limits::read_chunk_bytes);
            auto [ec, n] = co_await socket.async_read_some(
                asio::buffer(received.data() + old_size, limits::read_chunk_bytes), nothrow_awaitable);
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
    const SniffResult sniff = sniff_protocol(received);
    if (sniff == SniffResult::http2) {
        co_await run_http2_session(std::move(socket), std::move(received), context.app, Http2Timeouts{}, &slot,
                                   recorder_ptr, &context.http2_budget);
        co_return;
    }
    if (sniff == SniffResult::bad_http2_preface) {
        co_await refuse_http2_preface(socket);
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
