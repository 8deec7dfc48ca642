#include "net/websocket_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "handlers/websocket.hpp"
#include "net/draining_buffer.hpp"
#include "net/limits.hpp"
#include "net/nothrow_awaitable.hpp"
#include "net/websocket_frames.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int client_send_buffer_bytes = limits::websocket_send_buffer_bytes;

// At most this many notifications of each channel go out in one write. Several frames per
// write is what makes fan-out cheap (one system call for many notifications); the bound
// keeps one write's buffers small and lets acknowledgements and pongs in between.
constexpr std::size_t max_frames_per_write = 256;

// The buffer of one write keeps its capacity up to this size between writes; a larger one (a
// burst of large acknowledgements) is released after use.
constexpr std::size_t kept_buffer_bytes = limits::retained_buffer_bytes;

// The frame of a transaction notification, serialised once per record on each worker thread
// and copied from there by every subscriber: the subscribers of one worker read the same
// records in nearly the same order, so a slot per sequence number finds it. The slot holds
// the record it was built from, so a pointer compared equal is that record and not a later
// one at the same address. A returned frame is valid until the next call on this thread.
class TransactionFrames {
public:
    const std::string& frame(std::uint64_t sequence, const std::shared_ptr<const TransactionRecord>& record) {
        Entry& entry = entries_[sequence & (entries_.size() - 1)];
        if (entry.record != record) {
            entry.frame.clear();
            ws_append_frame(entry.frame, WsOpcode::text, transaction_notification(*record));
            entry.record = record;
        }
        return entry.frame;
    }

private:
    struct Entry {
        std::shared_ptr<const TransactionRecord> record;
        std::string frame;
    };
    // A power of two above the channel's capacity.
    std::vector<Entry> entries_ = std::vector<Entry>(16384);
};

TransactionFrames& transaction_frames() {
    thread_local TransactionFrames frames;
    return frames;
}

// One client connection. The reader, the writer and the watchdog coroutines run on the
// connection's executor, one worker thread's io_context, so the members below need no
// lock; only the channel wakers run on other threads, and they do nothing but post to that
// executor.
//
// After the handshake the frames are ours: the writer copies everything owed (pongs,
// acknowledgements, every notification waiting in the channels) into one buffer and sends it
// with one write (one system call where the kernel takes it all), which Beast's
// one-message-per-write stream cannot do.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket socket, std::shared_ptr<LedgerState> state, WebSocketTimeouts timeouts)
        : state_(std::move(state)),
          // Subscribed before the handshake completes: a client that has seen the 101
          // must get every transaction made after it, so the subscription comes first.
          transactions_(state_->transaction_channel.subscribe()),
          blocks_(state_->block_channel.subscribe()),
          socket_(std::move(socket)),
          timeouts_(timeouts),
          writer_wake_(socket_.get_executor(), Clock::time_point::max()),
          reader_wake_(socket_.get_executor(), Clock::time_point::max()),
          watchdog_timer_(socket_.get_executor()) {}

    asio::awaitable<void> run(beast::http::request<beast::http::string_body> request, RequestRecorder* recorder) {
        install_wakers();

        boost::system::error_code ignored;  // without it the kernel's default size serves too
        socket_.set_option(asio::socket_base::send_buffer_size(client_send_buffer_bytes), ignored);

        {
            // Beast writes the 101; the stream is a view of our socket and is done after it.
            websocket::stream<tcp::socket&> handshake(socket_);
            handshake.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            websocket::permessage_deflate no_compression;
            no_compression.server_enable = false;
            handshake.set_option(no_compression);
            // Beast decides the handshake's answer (101, or a refusal for a request the route let
            // through); the decorator sees it just before it is written. The line is finished
            // there, so its time comes before the client can have the answer and send its next
            // request, whose line must not sort ahead of this one.
            if (recorder != nullptr) {
                handshake.set_option(websocket::stream_base::decorator([recorder](websocket::response_type& response) {
                    recorder->finish_upgrade(response.result_int());
                }));
            }
            auto [accept_error] = co_await handshake.async_accept(request, nothrow_awaitable);
            if (accept_error) co_return;  // the client has its answer (or is gone); nothing more to say
        }
        last_read_ = Clock::now();

        using namespace asio::experimental::awaitable_operators;
        co_await (read_loop() && write_loop() && watchdog());
    }

private:
    void install_wakers() {
        auto executor = socket_.get_executor();
        auto waker = [executor, weak = weak_from_this()] {
            // Runs on the sending thread (after the channel has released its lock): only hand over.
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->writer_wake_.cancel();
            });
        };
        transactions_.set_waker(waker);
        blocks_.set_waker(waker);
    }

    // Ends all three coroutines: the timers release whichever is parked, closing the
    // socket aborts whichever operation is pending.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        writer_wake_.cancel();
        reader_wake_.cancel();
        watchdog_timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    struct StopOnExit {
        WebSocketSession& session;
        bool armed = true;
        ~StopOnExit() {
            if (armed) session.stop();
        }
    };

    asio::awaitable<void> read_loop() {
        StopOnExit guard{*this};
        std::array<char, limits::read_chunk_bytes> buffer;
        while (!stopped_) {
            if (connection_.reading_paused()) {
                reader_wake_.expires_at(Clock::time_point::max());
                co_await reader_wake_.async_wait(nothrow_awaitable);
                continue;
            }
            auto [error, size] =
                co_await socket_.async_read_some(DrainingBuffer(asio::buffer(buffer)), nothrow_awaitable);
            // End of stream, reset or an aborted read: the client cannot be served any more,
            // and we don't wait for the next notification to find out.
            if (error) co_return;
            last_read_ = Clock::now();
            pinged_ = false;
            connection_.receive(std::string_view(buffer.data(), size));
            if (connection_.has_output()) writer_wake_.cancel();
            if (connection_.closing()) {
                // The writer sends the close frame and ends the connection.
                guard.armed = false;
                co_return;
            }
        }
    }

    asio::awaitable<void> write_loop() {
        StopOnExit guard{*this};
        std::string batch;
        std::vector<std::shared_ptr<const TransactionRecord>> records;
        std::vector<std::shared_ptr<const Block>> blocks;
        while (!stopped_) {
            batch.clear();
            if (connection_.has_output()) {
                connection_.take_output(batch);
                reader_wake_.cancel();
            }
            const bool closing = connection_.closing();
            if (!closing) {
                // A lagged receiver has lost its oldest messages; it goes on with the oldest
                // one still held and the client is not told.
                records.clear();
                const std::uint64_t first = transactions_.recv_many(records, max_frames_per_write);
                auto& cache = transaction_frames();
                for (std::size_t i = 0; i < records.size(); ++i) batch += cache.frame(first + i, records[i]);
                records.clear();
                blocks.clear();
                blocks_.recv_many(blocks, max_frames_per_write);
                for (const auto& block : blocks) ws_append_frame(batch, WsOpcode::text, slot_notification(*block));
                blocks.clear();
            }
            if (batch.empty()) {
                // Both receivers are caught up and armed: a send posts a wake-up, which can
                // only run once we are parked here.
                writer_wake_.expires_at(Clock::time_point::max());
                co_await writer_wake_.async_wait(nothrow_awaitable);
                continue;
            }
            write_started_ = Clock::now();
            writing_ = true;
            auto [error, written] = co_await asio::async_write(socket_, asio::buffer(batch), nothrow_awaitable);
            writing_ = false;
            // The connection is of no further use once a write fails; whatever it carried.
            if (error) co_return;
            if (batch.capacity() > kept_buffer_bytes) std::string().swap(batch);
            if (closing) {
                co_await teardown();
                co_return;
            }
        }
    }

    // After our close frame: no more writes, and the client's remaining bytes are read and
    // dropped until it closes too (under the write deadline), so that it reads our close
    // frame rather than a reset.
    asio::awaitable<void> teardown() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        write_started_ = Clock::now();
        writing_ = true;
        std::array<char, 4096> scratch;
        while (!stopped_) {
            auto [error, size] = co_await socket_.async_read_some(asio::buffer(scratch), nothrow_awaitable);
            if (error) break;
        }
        writing_ = false;
    }

    // Checks the deadlines a few times per period instead of arming a timer per read or write.
    asio::awaitable<void> watchdog() {
        StopOnExit guard{*this};
        const auto tick = std::min(timeouts_.idle, timeouts_.write) / 4;
        while (!stopped_) {
            watchdog_timer_.expires_after(tick);
            co_await watchdog_timer_.async_wait(nothrow_awaitable);
            if (stopped_) co_return;
            const auto now = Clock::now();
            if (writing_ && now - write_started_ >= timeouts_.write) co_return;
            if (pinged_) {
                if (now - pinged_at_ >= timeouts_.idle) co_return;  // no answer to the ping
            } else if (now - last_read_ >= timeouts_.idle && !connection_.closing()) {
                connection_.ping();
                pinged_ = true;
                pinged_at_ = now;
                writer_wake_.cancel();
            }
        }
    }

    std::shared_ptr<LedgerState> state_;
    BroadcastChannel<TransactionRecord>::Receiver transactions_;
    BroadcastChannel<Block>::Receiver blocks_;
    tcp::socket socket_;
    WebSocketTimeouts timeouts_;
    WsServerConnection connection_;
    asio::steady_timer writer_wake_;
    asio::steady_timer reader_wake_;
    asio::steady_timer watchdog_timer_;
    Clock::time_point last_read_{};
    Clock::time_point pinged_at_{};
    Clock::time_point write_started_{};
    bool pinged_ = false;
    bool writing_ = false;
    bool stopped_ = false;
};

}  // namespace

asio::awaitable<void> run_websocket_session(tcp::socket socket, beast::http::request<beast::http::string_body> request,
                                            std::shared_ptr<LedgerState> state, WebSocketTimeouts timeouts,
                                            RequestRecorder* recorder) {
    auto session = std::make_shared<WebSocketSession>(std::move(socket), std::move(state), timeouts);
    co_await session->run(std::move(request), recorder);
}

}  // namespace quiven
