#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/server.hpp"

using namespace quiven;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A handler that holds its worker on /block until the test lets it go.
class Gate {
public:
    HttpResponse handle(const HttpRequest& request) {
        if (request.target == "/block") {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        HttpResponse response;
        response.body = "done";
        return response;
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Reads give up after this instead of hanging the suite when the server never answers.
void limit_reads(tcp::socket& socket) {
    const timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string status_line_of(tcp::socket& socket) {
    asio::streambuf buffer;
    asio::read_until(socket, buffer, "\r\n");
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    return text.substr(0, text.find("\r\n"));
}

// A one-worker server on a free port whose every request waits at `gate`, with `cap`
// connections at most.
struct GatedServer {
    explicit GatedServer(std::size_t cap) : connections(ConnectionRegistry::create(cap)) {
        EXPECT_FALSE(open_listener(acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
        endpoint = acceptor.local_endpoint();
        asio::co_spawn(runtime.acceptor_context(), accept_loop(acceptor, runtime, context, *connections),
                       asio::detached);
    }
    ~GatedServer() { runtime.stop_and_join(); }

    tcp::socket connect(asio::io_context& client) {
        tcp::socket socket(client);
        socket.connect(endpoint);
        limit_reads(socket);
        return socket;
    }

    // A connection whose request now holds the only worker.
    tcp::socket occupy_the_worker(asio::io_context& client) {
        tcp::socket busy = connect(client);
        asio::write(busy, asio::buffer(std::string("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")));
        EXPECT_TRUE(gate->wait_entered());
        return busy;
    }

    Runtime runtime{1};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Referred to by the accept loop for as long as it runs.
    const ServerContext context{[gate = gate](const HttpRequest& request) { return gate->handle(request); }, nullptr};
    std::shared_ptr<ConnectionRegistry> connections;
    tcp::acceptor acceptor{runtime.acceptor_context()};
    tcp::endpoint endpoint;
};

// With one worker, held by a request, new connections are still accepted and counted: the
// listener has a thread of its own.
TEST(Server, AcceptsWhileTheOnlyWorkerIsBusy) {
    GatedServer server(64);
    ASSERT_EQ(server.runtime.workers(), 1u);
    asio::io_context client;
    tcp::socket busy = server.occupy_the_worker(client);
    auto& connections = server.connections;

    tcp::socket waiting = server.connect(client);
    asio::write(waiting, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Polled, with a deadline far beyond any scheduling delay: the count rises when the
    // listener takes the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connections->open() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(connections->open(), 2u);

    server.gate->release();
    EXPECT_EQ(status_line_of(busy), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line_of(waiting), "HTTP/1.1 200 OK");
}

// A refused connection is closed at once instead of waiting in the backlog.
TEST(Server, ClosesANewConnectionAtTheCapWhenNothingIsIdle) {
    GatedServer server(1);
    asio::io_context client;
    tcp::socket busy = server.occupy_the_worker(client);

    tcp::socket refused = server.connect(client);
    char byte = 0;
    boost::system::error_code ec;
    refused.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    server.gate->release();
    EXPECT_EQ(status_line_of(busy), "HTTP/1.1 200 OK");
}

}  // namespace
