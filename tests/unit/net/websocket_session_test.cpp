#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket_session.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Serves one /ws connection with short timeouts on a background thread; the test holds the
// client end after the handshake.
class WebSocketSessionTest : public ::testing::Test {
protected:
    void serve(WebSocketTimeouts timeouts, std::optional<int> client_receive_buffer = std::nullopt) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client_socket(io_);
        if (client_receive_buffer) {
            client_socket.open(tcp::v4());
            client_socket.set_option(asio::socket_base::receive_buffer_size(*client_receive_buffer));
        }
        client_socket.connect(acceptor.local_endpoint());
        tcp::socket server_socket = acceptor.accept();

        beast::http::request<beast::http::string_body> upgrade{beast::http::verb::get, "/ws", 11};
        upgrade.set(beast::http::field::host, "localhost");
        upgrade.set(beast::http::field::connection, "Upgrade");
        upgrade.set(beast::http::field::upgrade, "websocket");
        upgrade.set(beast::http::field::sec_websocket_version, "13");
        upgrade.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        asio::co_spawn(io_, run_websocket_session(std::move(server_socket), upgrade, state_, timeouts), asio::detached);
        thread_ = std::thread([this] { io_.run(); });

        // The 101 answer, read raw up to the blank line.
        client_.emplace(std::move(client_socket));
        std::string head;
        char c;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            asio::read(*client_, asio::buffer(&c, 1));
            head += c;
        }
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    }

    // Bytes until the server closes, or what came within `limit`.
    std::string read_until_closed(std::chrono::seconds limit, bool& closed) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        closed = false;
        client_->non_blocking(true);
        while (std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            boost::system::error_code error;
            std::size_t n = client_->read_some(asio::buffer(buffer), error);
            if (error == asio::error::would_block) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (error) {
                closed = true;
                break;
            }
            got.append(buffer, n);
        }
        client_->non_blocking(false);
        return got;
    }

    void publish(int count) {
        for (int i = 0; i < count; ++i) {
            TransactionRecord record;
            record.signature = std::string(88, 'S') + std::to_string(i);
            state_->transaction_channel.send(record);
        }
    }

    void TearDown() override {
        client_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<LedgerState> state_ = LedgerState::new_state();
    asio::io_context io_;
    std::thread thread_;
    std::optional<tcp::socket> client_;
};

// An empty ping from the server, as a client sees it.
const std::string ping_frame("\x89\x00", 2);

TEST_F(WebSocketSessionTest, SilentClientIsPingedThenDropped) {
    serve({.idle = 200ms, .write = 10s});
    bool closed = false;
    std::string got = read_until_closed(20s, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, ping_frame);
    EXPECT_EQ(state_->transaction_channel.receiver_count(), 0u);
}

TEST_F(WebSocketSessionTest, QuietClientThatAnswersPingsKeepsItsConnection) {
    // An idle period long enough that a test thread starved by a loaded machine still
    // answers in time: the point is that answering keeps the connection, not how fast.
    serve({.idle = 300ms, .write = 10s});
    // What every client library does: answer each ping with a pong (masked, empty).
    const std::string pong("\x8a\x80\x01\x02\x03\x04", 6);
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;  // several idle periods
    while (std::chrono::steady_clock::now() < end) {
        char header[2];
        boost::system::error_code error;
        client_->non_blocking(true);
        std::size_t n = client_->read_some(asio::buffer(header), error);
        client_->non_blocking(false);
        if (error == asio::error::would_block) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_FALSE(error) << error.message();
        if (n == 1) asio::read(*client_, asio::buffer(header + 1, 1));
        ASSERT_EQ(std::string(header, 2), ping_frame);
        ++pings;
        asio::write(*client_, asio::buffer(pong));
    }
    EXPECT_GE(pings, 2);

    // The notification arrives (pings answered on the way): the connection is still served.
    publish(1);
    while (true) {
        unsigned char header[4];
        asio::read(*client_, asio::buffer(header, 2));
        std::size_t length = header[1];
        if (length == 126) {
            asio::read(*client_, asio::buffer(header + 2, 2));
            length = (header[2] << 8) | header[3];
        }
        std::string payload(length, '\0');
        asio::read(*client_, asio::buffer(payload));
        if (header[0] == 0x89) {
            asio::write(*client_, asio::buffer(pong));
            continue;
        }
        EXPECT_EQ(header[0], 0x81);
        EXPECT_NE(payload.find(std::string(88, 'S') + "0"), std::string::npos) << payload;
        break;
    }
}

TEST_F(WebSocketSessionTest, WriteThatCannotCompleteEndsTheConnection) {
    // Idle pings are far off; only the write deadline can end this connection.
    serve({.idle = 60s, .write = 300ms}, 4096);
    // Far more than the kernel buffers of both ends hold, and the client reads nothing.
    publish(8000);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (state_->transaction_channel.receiver_count() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(state_->transaction_channel.receiver_count(), 0u);
}

TEST_F(WebSocketSessionTest, ReaderPausedForLessThanTheDeadlineCatchesUp) {
    serve({.idle = 60s, .write = 5s}, 4096);
    publish(3000);
    std::this_thread::sleep_for(1s);  // a reader paused for a while
    // It then reads everything: the newest notifications still arrive, in frames.
    std::string got;
    bool closed = false;
    while (got.find("S2999") == std::string::npos && !closed) {
        got += read_until_closed(1s, closed);
    }
    EXPECT_FALSE(closed);
    EXPECT_NE(got.find("S2999\""), std::string::npos);
    EXPECT_EQ(state_->transaction_channel.receiver_count(), 1u);
}

}  // namespace
