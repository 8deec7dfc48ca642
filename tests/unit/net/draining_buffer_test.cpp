#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/draining_buffer.hpp"

using namespace quiven;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct ReadResult {
    boost::system::error_code ec;
    std::string bytes;
};

// A loopback connection: the server side on its own io_context, run by the test thread;
// the client side written to synchronously.
class Loopback {
public:
    Loopback() {
        tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
    }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Starts a read of at most `size` bytes; `draining` picks the buffer type.
    void start_read(std::size_t size, bool draining = true) {
        buffer_.assign(size, '\0');
        result_.reset();
        auto handler = [this](boost::system::error_code ec, std::size_t n) {
            result_ = ReadResult{ec, buffer_.substr(0, n)};
        };
        if (draining) {
            server_.async_read_some(DrainingBuffer(asio::buffer(buffer_)), handler);
        } else {
            server_.async_read_some(asio::buffer(buffer_), handler);
        }
    }

    // Runs the context until the read completes or `limit` passes.
    std::optional<ReadResult> finish(std::chrono::milliseconds limit = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!result_ && std::chrono::steady_clock::now() < until) {
            ctx_.restart();
            ctx_.run_for(5ms);
        }
        return result_;
    }

    // Lets the reactor take the socket's events while no read is pending (a waiting timer
    // keeps the context from returning before it has looked).
    void let_reactor_see_events() {
        asio::steady_timer keep_busy(ctx_, 1h);
        keep_busy.async_wait([](boost::system::error_code) {});
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(2ms);
            ctx_.restart();
            ctx_.run_for(1ms);
        }
        keep_busy.cancel();
        ctx_.restart();
        ctx_.poll();
    }

    // A first read that empties the socket: fewer bytes than the buffer holds.
    void short_read_first() {
        send("first");
        start_read(64);
        const auto first = finish();
        ASSERT_TRUE(first.has_value());
        ASSERT_FALSE(first->ec);
        ASSERT_EQ(first->bytes, "first");
    }

    void end_stream() { client_.shutdown(tcp::socket::shutdown_send); }

private:
    asio::io_context ctx_;
    tcp::socket server_{ctx_};
    asio::io_context client_ctx_;
    tcp::socket client_{client_ctx_};
    std::string buffer_;
    std::optional<ReadResult> result_;
};

// The reads the server makes between requests rely on this; with another Asio, check the
// shape of its receive operation before enabling it again.
TEST(DrainingRead, SkipsTheAttemptWithThisAsio) { EXPECT_TRUE(draining_reads_skip_attempt); }

// After a read that emptied the socket, the next read skips its first attempt and waits
// for epoll; whenever the next bytes arrive, that read must still get them.
TEST(DrainingRead, NextBytesReachTheReadWhenEverTheyArrive) {
    enum class Arrival { while_read_waits, before_read_seen_by_reactor, before_read_unseen };
    struct Case {
        const char* name;
        Arrival arrival;
        bool next_read_draining;
    };
    const Case cases[] = {
        {"while the read waits", Arrival::while_read_waits, true},
        {"before the read, reactor already saw them", Arrival::before_read_seen_by_reactor, true},
        {"before the read, reactor not yet looked", Arrival::before_read_unseen, true},
        {"plain read, reactor already saw them", Arrival::before_read_seen_by_reactor, false},
        {"plain read, reactor not yet looked", Arrival::before_read_unseen, false},
        {"plain read, while it waits", Arrival::while_read_waits, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link;
        link.short_read_first();
        if (::testing::Test::HasFatalFailure()) return;

        if (c.arrival == Arrival::while_read_waits) {
            link.start_read(64, c.next_read_draining);
            EXPECT_FALSE(link.finish(30ms).has_value()) << "completed with nothing sent";
            link.send("second");
        } else {
            link.send("second");
            if (c.arrival == Arrival::before_read_seen_by_reactor) link.let_reactor_see_events();
            link.start_read(64, c.next_read_draining);
        }
        const auto second = link.finish();
        ASSERT_TRUE(second.has_value()) << "the read never saw bytes that had arrived";
        EXPECT_FALSE(second->ec);
        EXPECT_EQ(second->bytes, "second");
    }
}

// A read that filled its buffer may have left bytes behind: the next read takes them at
// once, even when the reactor has already taken the socket's readiness event and no new
// byte will come to raise another (a full read must not count as having emptied the socket).
TEST(DrainingRead, FullReadLeavesTheRestForTheNext) {
    for (const bool reactor_saw_events : {false, true}) {
        SCOPED_TRACE(reactor_saw_events ? "reactor took the event between reads" : "reads back to back");
        Loopback link;
        const std::string sent(100, 'x');
        link.send(sent);
        std::this_thread::sleep_for(10ms);
        link.start_read(64);
        auto first = link.finish();
        ASSERT_TRUE(first.has_value());
        ASSERT_FALSE(first->ec);
        ASSERT_EQ(first->bytes.size(), 64u);
        std::string got = first->bytes;
        while (got.size() < sent.size()) {
            if (reactor_saw_events) link.let_reactor_see_events();
            link.start_read(64);
            auto next = link.finish(2000ms);
            ASSERT_TRUE(next.has_value()) << "bytes left behind after a full read";
            ASSERT_FALSE(next->ec);
            got += next->bytes;
        }
        EXPECT_EQ(got, sent);
    }
}

// The end of the stream after a read that emptied the socket still ends the next read.
TEST(DrainingRead, EndOfStreamAfterAShortRead) {
    Loopback link;
    link.short_read_first();
    if (::testing::Test::HasFatalFailure()) return;
    link.start_read(64);
    link.end_stream();
    const auto next = link.finish();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->ec, asio::error::eof);
    EXPECT_TRUE(next->bytes.empty());
}

}  // namespace
