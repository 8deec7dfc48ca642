#include "net/http2_session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "net/draining_buffer.hpp"
#include "net/http2_codec.hpp"
#include "net/log.hpp"
#include "net/nothrow_awaitable.hpp"
#include "net/router.hpp"

namespace quiven {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t write_batch_bytes = limits::write_batch_bytes;
constexpr std::size_t read_buffer_bytes = limits::http2_read_buffer_bytes;

// Moves bytes between the socket and the codec and keeps time; the protocol is the codec's.
// A reader, a writer (one write in flight, parked on a timer when there is nothing to send)
// and a watchdog share the connection on one strand.
class Http2Connection {
public:
    Http2Connection(asio::ip::tcp::socket socket, Handler app, Http2Timeouts timeouts, ConnectionSlot* slot,
                    RequestRecorder* recorder, const asio::any_io_executor& strand, Http2Budget* budget)
        : socket_(std::move(socket)),
          app_(std::move(app)),
          recorder_(recorder),
          timeouts_(timeouts),
          codec_(&Clock::now, budget),
          wake_writer_(socket_.get_executor()),
          watchdog_(socket_.get_executor()),
          lease_(slot, strand, [this] { make_room(); }) {
        wake_writer_.expires_at(Clock::time_point::max());
    }

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    awaitable<void> run(std::string received) {
        using namespace asio::experimental::awaitable_operators;
        co_await (read_loop(std::move(received)) && write_loop() && watch());
    }

private:
    // Hands the codec what the peer sent and answers every request that became complete.
    void take(std::string_view bytes) {
        codec_.feed(bytes);
        answer_ready();
        update_idle();
        note_progress();
        // A new stream may have brought a deadline earlier than the one the watchdog waits for.
        if (deadline() < armed_) watchdog_.cancel();
        wake_writer();
    }

    void answer_ready() {
        codec_.answer_ready([this](const HttpRequest& request, HttpResponse& response) {
            call_app(app_, request, response, recorder_, RequestProtocol::h2c);
        });
    }

    awaitable<void> read_loop(std::string received) {
        take(received);
        received = std::string();
        std::vector<char> buffer(read_buffer_bytes);
        while (!closed_) {
            auto [ec, n] = co_await socket_.async_read_some(DrainingBuffer(asio::buffer(buffer)), nothrow_awaitable);
            if (ec || closed_) break;
            // Once the session is over, what the peer still sends is read and dropped so that
            // closing the socket does not reset the connection under our GOAWAY.
            if (draining_ || !codec_.want_read()) continue;
            take(std::string_view(buffer.data(), n));
        }
        read_done_ = true;
        if (draining_) {
            close();
        } else {
            // The peer is done sending: what is queued still goes out.
            wake_writer();
        }
    }

    awaitable<void> write_loop() {
        std::string out;
        while (!closed_) {
            out.clear();
            // Requests held back while the peer left its answers unread go now that some left.
            if (codec_.requests_waiting()) answer_ready();
            if (!codec_.drain(out, write_batch_bytes)) {
                close();
                co_return;
            }
            note_progress();
            if (out.empty()) {
                if (read_done_ || codec_.stopped() || (!codec_.want_read() && !codec_.want_write())) break;
                update_idle();
                co_await wake_writer_.async_wait(nothrow_awaitable);
                continue;
            }
            // Our own writes are no sign of life from the peer: they do not move the idle deadline.
            writing_ = true;
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), nothrow_awaitable);
            writing_ = false;
            if (ec) {
                close();
                co_return;
            }
        }
        // A connection closed to make room gives its descriptor back as soon as its GOAWAY
        // (and whatever its open streams still had) is written.
        if (read_done_ || making_room_) {
            close();
            co_return;
        }
        // Everything is said: end our side and give the peer a moment to read it.
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        draining_ = true;
        linger_until_ = Clock::now() + timeouts_.linger;
        watchdog_.cancel();
    }

    // The next moment the watchdog has something to decide.
    Clock::time_point deadline() const {
        if (draining_) return linger_until_;
        Clock::time_point next = goaway_until_ ? *goaway_until_ : codec_.last_progress() + timeouts_.idle;
        if (auto stream = codec_.next_deadline()) next = std::min(next, *stream);
        return next;
    }

    // Resets the streams that ran out of time, and ends a connection on which no stream has
    // moved for the idle timeout: a GOAWAY first, then the socket itself once the grace is
    // over, whatever the peer still sends.
    awaitable<void> watch() {
        while (!closed_) {
            armed_ = deadline();
            watchdog_.expires_at(armed_);
            co_await watchdog_.async_wait(nothrow_awaitable);
            if (closed_) break;
            const auto now = Clock::now();
            if (draining_) {
                if (now >= linger_until_) close();
                continue;
            }
            if (goaway_until_ && now >= *goaway_until_) {
                close();
                break;
            }
            codec_.expire();
            if (!goaway_until_ && now >= codec_.last_progress() + timeouts_.idle) {
                if (writing_) {
                    // The peer does not even take what we sent; a GOAWAY would wait behind it.
                    close();
                    break;
                }
                codec_.go_away(NGHTTP2_NO_ERROR);
                goaway_until_ = now + timeouts_.goaway_grace;
            }
            wake_writer();
        }
    }

    void wake_writer() { wake_writer_.cancel(); }

    // Idle while no stream is open and the connection is not on its way out. Chosen to make
    // room just as a stream opened, the connection lets its streams finish and goes away
    // when it would have been idle again.
    void update_idle() {
        const bool idle = codec_.open_streams() == 0 && !goaway_until_ && !draining_ && !closed_;
        if (idle == lease_.idle()) return;
        if (!idle) {
            lease_.leave_idle();
        } else if (!lease_.enter_idle()) {
            make_room();
        }
    }

    // With streams open, the connection stalls once none of them has moved for a while (at the
    // cap it may then be closed to make room); the codec knows when one last did.
    void note_progress() {
        if (!lease_.idle()) lease_.progress(codec_.last_progress());
    }

    // Chosen to make room for a new connection: GOAWAY, so that the peer opens no new
    // stream here, and the socket closes once it is written, without the usual linger. A peer
    // that does not take the GOAWAY within the linger time is cut off.
    void make_room() {
        if (closed_ || draining_ || goaway_until_) return;
        codec_.go_away(NGHTTP2_NO_ERROR);
        making_room_ = true;
        goaway_until_ = Clock::now() + timeouts_.linger;
        update_idle();
        watchdog_.cancel();
        wake_writer();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        wake_writer_.cancel();
        watchdog_.cancel();
    }

    asio::ip::tcp::socket socket_;
    Handler app_;
    RequestRecorder* recorder_;
    Http2Timeouts timeouts_;
    Http2Codec codec_;
    asio::steady_timer wake_writer_;
    asio::steady_timer watchdog_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::optional<Clock::time_point> goaway_until_;
    Clock::time_point linger_until_;
    bool closed_ = false;
    bool read_done_ = false;
    bool draining_ = false;
    bool writing_ = false;
    ConnectionLease lease_;
    bool making_room_ = false;
};

}  // namespace

awaitable<void> run_http2_session(asio::ip::tcp::socket socket, std::string received, Handler app,
                                  Http2Timeouts timeouts, ConnectionSlot* slot, RequestRecorder* recorder,
                                  Http2Budget* budget) {
    try {
        // The reader, the writer and the watchdog share the codec: a strand keeps them off
        // each other whatever the executor's thread count.
        auto strand = asio::make_strand(socket.get_executor());
        auto connection = std::make_unique<Http2Connection>(std::move(socket), std::move(app), timeouts, slot, recorder,
                                                            asio::any_io_executor(strand), budget);
        co_await asio::co_spawn(strand, connection->run(std::move(received)), asio::use_awaitable);
    } catch (const std::exception& e) {
        // Only allocation can fail in here; the connection ends like any other.
        spdlog::error("HTTP/2 connection failed: {}", e.what());
    }
}

}  // namespace quiven
