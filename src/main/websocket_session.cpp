#include "main/websocket_session.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "handlers/websocket.hpp"
#include "main/nothrow_awaitable.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

// A client message larger than this is refused by the WebSocket layer with close code
// 1009; nothing a client may send us (a subscribe request) comes near it.
constexpr std::size_t max_client_message_bytes = 64 * 1024;

// Acknowledgements waiting for the writer. A client that keeps sending requests
// without reading the answers is not read further until these have gone out, so it
// pushes back on its own TCP connection instead of growing our memory.
constexpr std::size_t max_pending_acks = 64;

// The kernel's send buffer for one client. Left to autotuning it grows to megabytes, and a
// client that stops reading would find thousands of stale notifications queued there when
// it comes back; kept small, the backlog stays in the channel, which drops the oldest and
// hands the client the newest. It also bounds the kernel memory a stalled client holds.
constexpr int client_send_buffer_bytes = 64 * 1024;

std::size_t random_start(std::size_t sources) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, sources - 1)(generator);
}

// One client connection. The reader and the writer coroutines run on the connection's
// executor, one worker thread's io_context, so the members below need no lock; only
// the channel wakers run on other threads, and they do nothing but post to that
// executor.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket socket, std::shared_ptr<LedgerState> state)
        : state_(std::move(state)),
          // Subscribed before the handshake completes: a client that has seen the 101
          // must get every transaction made after it, so the subscription comes first.
          transactions_(state_->transaction_channel.subscribe()),
          blocks_(state_->block_channel.subscribe()),
          ws_(std::move(socket)),
          writer_wake_(ws_.get_executor(), std::chrono::steady_clock::time_point::max()),
          reader_wake_(ws_.get_executor(), std::chrono::steady_clock::time_point::max()) {}

    asio::awaitable<void> run(beast::http::request<beast::http::string_body> request) {
        install_wakers();

        boost::system::error_code ignored;  // without it the kernel's default size serves too
        beast::get_lowest_layer(ws_).set_option(asio::socket_base::send_buffer_size(client_send_buffer_bytes), ignored);

        // Handshake and close handshake are bounded; a quiet client is not: it keeps its
        // connection until a notification cannot be delivered, and we send no heartbeat.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        websocket::permessage_deflate no_compression;
        no_compression.server_enable = false;
        ws_.set_option(no_compression);
        ws_.read_message_max(max_client_message_bytes);
        // One notification, one frame.
        ws_.auto_fragment(false);
        ws_.text(true);

        auto [accept_error] = co_await ws_.async_accept(request, nothrow_awaitable);
        if (accept_error) co_return;  // the client has its answer (or is gone); nothing more to say

        using namespace asio::experimental::awaitable_operators;
        co_await (read_loop() && write_loop());
    }

private:
    void install_wakers() {
        auto executor = ws_.get_executor();
        auto waker = [executor, weak = weak_from_this()] {
            // Runs on the sending thread (after the channel has released its lock): only hand over.
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->writer_wake_.cancel();
            });
        };
        transactions_.set_waker(waker);
        blocks_.set_waker(waker);
    }

    // Ends both loops: the timers release whichever is parked, closing the socket
    // aborts whichever WebSocket operation is pending.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        writer_wake_.cancel();
        reader_wake_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    struct StopOnExit {
        WebSocketSession& session;
        ~StopOnExit() { session.stop(); }
    };

    asio::awaitable<void> read_loop() {
        StopOnExit guard{*this};
        beast::flat_buffer buffer;
        while (!stopped_) {
            if (acks_.size() >= max_pending_acks) {
                reader_wake_.expires_at(std::chrono::steady_clock::time_point::max());
                co_await reader_wake_.async_wait(nothrow_awaitable);
                continue;
            }
            auto [error, size] = co_await ws_.async_read(buffer, nothrow_awaitable);
            // Close, end of stream, reset, a protocol violation or an oversized message:
            // the stream cannot be read any more, and we don't wait for the next
            // notification to find out.
            if (error) co_return;
            if (ws_.got_text()) {
                if (auto reply = websocket_reply(beast::buffers_to_string(buffer.data()))) {
                    acks_.push_back(std::move(*reply));
                    writer_wake_.cancel();
                }
            }
            buffer.consume(size);
        }
    }

    struct Outgoing {
        std::string text;
        bool is_ack = false;
    };

    // The first ready source, starting at a random one so that none starves the others.
    // A lagged receiver has lost its oldest messages; it goes on with the oldest one
    // still held and the client is not told.
    std::optional<Outgoing> next_outgoing() {
        constexpr std::size_t source_count = 3;
        const std::size_t start = random_start(source_count);
        for (std::size_t i = 0; i < source_count; ++i) {
            switch ((start + i) % source_count) {
                case 0:
                    if (!acks_.empty()) {
                        Outgoing out{std::move(acks_.front()), true};
                        acks_.pop_front();
                        reader_wake_.cancel();
                        return out;
                    }
                    break;
                case 1:
                    if (auto record = poll<TransactionRecord>(transactions_))
                        return Outgoing{transaction_notification(*record)};
                    break;
                case 2:
                    if (auto block = poll<Block>(blocks_)) return Outgoing{slot_notification(*block)};
                    break;
            }
        }
        return std::nullopt;
    }

    template <class T>
    static std::shared_ptr<const T> poll(typename BroadcastChannel<T>::Receiver& receiver) {
        while (true) {
            auto result = receiver.try_recv();
            if (auto* message = std::get_if<std::shared_ptr<const T>>(&result)) return std::move(*message);
            if (std::holds_alternative<typename BroadcastChannel<T>::Empty>(result)) return nullptr;
        }
    }

    asio::awaitable<void> write_loop() {
        StopOnExit guard{*this};
        while (!stopped_) {
            auto out = next_outgoing();
            if (!out) {
                // Every receiver answered Empty and is armed: a send posts a wake-up,
                // which can only run once we are parked here.
                writer_wake_.expires_at(std::chrono::steady_clock::time_point::max());
                co_await writer_wake_.async_wait(nothrow_awaitable);
                continue;
            }
            auto [error, written] = co_await ws_.async_write(asio::buffer(out->text), nothrow_awaitable);
            // A lost acknowledgement changes nothing for the client's notifications; a
            // lost notification means the client can no longer be served.
            if (error && !out->is_ack) co_return;
        }
    }

    std::shared_ptr<LedgerState> state_;
    BroadcastChannel<TransactionRecord>::Receiver transactions_;
    BroadcastChannel<Block>::Receiver blocks_;
    websocket::stream<tcp::socket> ws_;
    asio::steady_timer writer_wake_;
    asio::steady_timer reader_wake_;
    std::deque<std::string> acks_;
    bool stopped_ = false;
};

}  // namespace

asio::awaitable<void> run_websocket_session(tcp::socket socket, beast::http::request<beast::http::string_body> request,
                                            std::shared_ptr<LedgerState> state) {
    auto session = std::make_shared<WebSocketSession>(std::move(socket), std::move(state));
    co_await session->run(std::move(request));
}

}  // namespace quiven
