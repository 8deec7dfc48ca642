/*
 * Runs run_http2_session over a real loopback connection and judges it from the client's end.
 * serve() starts the session on a background thread and must come before any use of client_. A
 * test then submits requests, drives the exchange with run() or run_to_close(), and looks up each
 * response by its stream id. The handler made by recording() runs on the server's thread and
 * stores what it receives in seen_.
 */
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "h2_test_peer.hpp"
#include "http2_frames.hpp"
#include "net/http2_session.hpp"

using namespace quiven;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using ClientResponse = test::PeerResponse;

struct ClientRequest {
    std::string method;
    std::string path;
    test::FieldList headers;
    std::string body;
};

// A blocking HTTP/2 client on one socket, driven through nghttp2's memory interface.
class TestClient {
public:
    explicit TestClient(tcp::socket socket) : socket_(std::move(socket)) {}

    // Returns the stream id that response() and reset() take. Nothing reaches the socket until the
    // next flush().
    std::int32_t submit(const ClientRequest& request) {
        return peer_.submit(request.method, request.body, request.headers, true, request.path);
    }

    void reset(std::int32_t id) { peer_.reset(id); }

    // Exchanges frames until every submitted stream has closed or the server has closed the connection.
    void run() {
        // Flushing comes before every read because input can leave frames to send, such as window
        // updates. If those stayed queued, the server could wait for window while this side waits
        // for data. With no stream pending it returns without reading, so a later GOAWAY is
        // noticed only by run_to_close().
        for (;;) {
            flush();
            bool pending = false;
            for (const auto& [id, r] : peer_.responses()) pending = pending || !r.closed;
            if (!pending || eof_) return;
            read_once();
        }
    }

    // Reads until the server closes the connection.
    void run_to_close() {
        while (!eof_) {
            flush();
            read_once();
        }
    }

    void flush() {
        std::string out = peer_.output();
        std::string_view bytes = out;
        // The session under test was handed the preface as already read, like the listener does.
        std::size_t skip = std::min(bytes.size(), preface_left_);
        // Counted down across calls, so the preface may come out in pieces: if the first output
        // held 10 of its 24 bytes, the next flush would drop the other 14.
        preface_left_ -= skip;
        bytes.remove_prefix(skip);
        // A failed write is ignored, since the server may already have closed; the next read then
        // reports the end.
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    // Bypasses peer_ and the skipping of the preface, and throws if the write fails.
    void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

    const ClientResponse& response(std::int32_t id) { return peer_.response(id); }
    int native_handle() { return socket_.native_handle(); }
    std::optional<std::uint32_t> goaway_code() const { return peer_.goaway_code(); }
    bool eof() const { return eof_; }

private:
    void read_once() {
        std::array<char, 65536> buffer;
        boost::system::error_code ec;
        // Blocks without a timeout, so a test that expects a close relies on the server to make
        // it. An error of any kind counts as the end of the connection.
        std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec) {
            eof_ = true;
            return;
        }
        peer_.input(std::string_view(buffer.data(), n));
        // A peer that can no longer go on also ends the loops, so eof() can be true without the
        // socket having been closed.
        if (peer_.broken()) eof_ = true;
    }

    tcp::socket socket_;
    test::H2Peer peer_;
    bool eof_ = false;
    std::size_t preface_left_ = test::client_preface.size();
};

// Serves one connection with `app` on a background thread and hands the test the client end,
// the client preface already sent.
class Http2SessionTest : public ::testing::Test {
protected:
    void serve(Handler app, Http2Timeouts timeouts = {}) {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client_socket(io_);
        // Connecting before accept() works on one thread because the kernel completes the
        // handshake for a listening socket by itself.
        client_socket.connect(acceptor.local_endpoint());
        tcp::socket server_socket = acceptor.accept();
        // As the listener does; without it every window update waits for a delayed ACK.
        client_socket.set_option(tcp::no_delay(true));
        server_socket.set_option(tcp::no_delay(true));
        asio::co_spawn(
            io_,
            run_http2_session(std::move(server_socket), std::string(test::client_preface), std::move(app), timeouts),
            asio::detached);
        // Started after co_spawn, because io_.run() returns at once when it has no work. Later it
        // returns when the session is finished, which ends the thread.
        thread_ = std::thread([this] { io_.run(); });
        client_.emplace(std::move(client_socket));
    }

    void TearDown() override {
        // The client goes first: closing its socket lets the session end. Joining before that
        // would wait on a session whose peer is still connected.
        client_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Records every request the application sees.
    Handler recording(HttpResponse answer) {
        // The answer is captured by value because the handler outlives this call; every request
        // gets a copy of it.
        return [this, answer](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            return answer;
        };
    }

    // Declared before client_ and so destroyed after it, as the client's socket belongs to this
    // context.
    asio::io_context io_;
    std::thread thread_;
    std::optional<TestClient> client_;
    std::mutex mutex_;
    std::vector<HttpRequest> seen_;
};

HttpResponse plain(unsigned status, std::string body) {
    HttpResponse r = text_response(status, std::move(body));
    r.headers.add("Access-Control-Allow-Origin", "*");
    return r;
}

TEST_F(Http2SessionTest, HandsTheApplicationOneRequestPerStream) {
    serve(recording(plain(200, "ok")));
    auto id = client_->submit({"POST", "/rpc?x=1", {{"content-type", "application/json"}, {"x-extra", "a"}}, "{}"});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 200u);
    EXPECT_EQ(client_->response(id).body, "ok");
    // The handler stores the request before it returns the answer, so the entry is there once
    // run() has seen the stream close.
    ASSERT_EQ(seen_.size(), 1u);
    const HttpRequest& seen = seen_[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/rpc?x=1");
    EXPECT_EQ(seen.path(), "/rpc");
    EXPECT_EQ(seen.headers.get("host"), "test:8899");
    EXPECT_EQ(seen.headers.get("content-type"), "application/json");
    EXPECT_EQ(seen.headers.get("x-extra"), "a");
    EXPECT_EQ(seen.body, "{}");
    EXPECT_FALSE(seen.body_too_large);
}

TEST_F(Http2SessionTest, SendsResponseFieldsLowerCasedWithContentLength) {
    serve(recording(plain(200, "hello")));
    auto id = client_->submit({"GET", "/health", {}, ""});
    client_->run();
    const auto& r = client_->response(id);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_EQ(r.close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(Http2SessionTest, HeadSendsHeadersWithoutBody) {
    serve(recording(plain(200, "hello")));
    auto id = client_->submit({"HEAD", "/health", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 200u);
    // The length is that of the body a GET would have received, although no data follows.
    EXPECT_EQ(client_->response(id).header("content-length"), "5");
    EXPECT_EQ(client_->response(id).body, "");
}

TEST_F(Http2SessionTest, ApplicationFailureBecomes500) {
    // The exception must end as an answer on its own stream; if the session let it escape, the
    // client would see the connection close with no status.
    serve([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    auto id = client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 500u);
    EXPECT_EQ(client_->response(id).header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Http2SessionTest, WebSocketUpgradeIsRefusedWith426) {
    HttpResponse upgrade;
    upgrade.status = 101;
    upgrade.websocket_upgrade = true;
    upgrade.headers.add("Access-Control-Allow-Origin", "*");
    upgrade.headers.add("Sec-WebSocket-Accept", "abc");
    serve(recording(upgrade));
    auto id = client_->submit({"GET", "/ws", {}, ""});
    client_->run();
    const auto& r = client_->response(id);
    EXPECT_EQ(r.status, 426u);
    EXPECT_EQ(r.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // The handshake header must not survive into a response that refuses the handshake.
    EXPECT_FALSE(r.header("sec-websocket-accept"));
}

struct BodyCase {
    std::size_t size;
    bool too_large;
};

class Http2BodyLimit : public Http2SessionTest, public ::testing::WithParamInterface<BodyCase> {};

// The body arrives in many DATA frames; the limit applies to their sum.
TEST_P(Http2BodyLimit, CountsDataAcrossFrames) {
    serve(recording(plain(200, "ok")));
    auto id = client_->submit({"POST", "/", {{"content-type", "application/json"}}, std::string(GetParam().size, 'x')});
    client_->run();
    // Even a body over the limit gets 200: the session still calls the handler, marks the request
    // with body_too_large and leaves the answer to it.
    EXPECT_EQ(client_->response(id).status, 200u);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].body_too_large, GetParam().too_large);
    // For a body over the limit only the flag is checked; how much of the body is kept is left
    // open.
    if (!GetParam().too_large) {
        EXPECT_EQ(seen_[0].body.size(), GetParam().size);
    }
}

// The limit itself is still accepted and one byte more is not. The largest case checks that an
// upload far past the limit still gets its answer.
INSTANTIATE_TEST_SUITE_P(Sizes, Http2BodyLimit,
                         ::testing::Values(BodyCase{max_request_body_bytes, false},
                                           BodyCase{max_request_body_bytes + 1, true},
                                           BodyCase{3 * max_request_body_bytes, true}));

TEST_F(Http2SessionTest, AnswersLargeResponseThroughFlowControl) {
    // 5 MiB is far above HTTP/2's default window of 65,535 bytes, so the session has to pause and
    // resume as window updates arrive. The two streams also share the connection's window, and
    // both must finish.
    std::string big(5 * 1024 * 1024, 'y');
    serve(recording(plain(200, big)));
    auto first = client_->submit({"GET", "/a", {}, ""});
    auto second = client_->submit({"GET", "/b", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(first).body, big);
    EXPECT_EQ(client_->response(second).body, big);
}

TEST_F(Http2SessionTest, OversizedHeaderListIsRefusedWith431) {
    serve(recording(plain(200, "ok")));
    // The second request on the same connection shows that only the oversized stream is refused.
    auto big = client_->submit({"GET", "/", {{"x-big", std::string(20000, 'a')}}, ""});
    auto next = client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(big).status, 431u);
    EXPECT_EQ(client_->response(next).status, 200u);
    // One entry for two requests: the 431 is sent without calling the application.
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Http2SessionTest, RapidResetEndsTheConnectionWithEnhanceYourCalm) {
    serve(recording(plain(200, "ok")));
    // This loop only writes, so the client learns of no larger window and stays within the default
    // 65,535 bytes. A body of 100,000 bytes therefore cannot be complete when its reset goes out.
    for (int i = 0; i < 1000; ++i) {
        // Incomplete requests, cancelled right away.
        auto id = client_->submit({"POST", "/", {{"content-type", "application/json"}}, std::string(100000, 'x')});
        // Puts the request on the wire before it is cancelled, so that the server sees a stream
        // open and then reset.
        client_->flush();
        client_->reset(id);
        client_->flush();
    }
    // A connection that survived would answer this one.
    client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    // run() can return as soon as no stream is pending, so the close of the socket is awaited
    // separately.
    client_->run_to_close();
    EXPECT_TRUE(client_->eof());
}

TEST_F(Http2SessionTest, GarbageAfterPrefaceGetsGoawayThenClose) {
    serve(recording(plain(200, "ok")));
    // These bytes stand where the client's first SETTINGS frame is due. Read as a frame header,
    // the fourth byte, the letter s or 0x73, is the type, while SETTINGS is 0x4.
    client_->send_raw("this is not an HTTP/2 frame at all, just text\r\n\r\n");
    client_->run_to_close();
    EXPECT_EQ(client_->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_TRUE(seen_.empty());
}

// Only streams moving keep a connection: a peer that pings but sends no request gets a
// GOAWAY at the idle timeout, and the socket closes once the grace is over although the
// peer goes on pinging (and we on answering).
TEST_F(Http2SessionTest, PingsKeepNeitherAnIdleConnectionNorItsGoawayGraceAlive) {
    using namespace std::chrono_literals;
    // All three timeouts are cut to 300 ms, so that idling and the grace period both run out
    // within the test.
    serve(recording(plain(200, "ok")), Http2Timeouts{300ms, 300ms, 300ms});
    // A finished request comes first, so the idle time is measured on a connection that has
    // already done work.
    auto id = client_->submit({"GET", "/", {}, ""});
    client_->run();
    ASSERT_EQ(client_->response(id).status, 200u);

    // A second descriptor of the same socket, so that pings go out while the client reads.
    const int fd = ::dup(client_->native_handle());
    ASSERT_GE(fd, 0);
    std::atomic<bool> done = false;
    std::thread pinger([&] {
        // A PING payload must be exactly eight bytes, and with no ack flag set the server has to
        // answer it.
        const std::string ping = test::frame(test::ping_frame, 0, 0, "12345678");
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // At one ping every 50 ms about six fall within each 300 ms timeout, so neither would
        // expire if pings counted as activity. MSG_NOSIGNAL keeps a send on a closed connection
        // from raising SIGPIPE, which would kill the test process.
        while (!done && std::chrono::steady_clock::now() < give_up) {
            ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
        // The reader below must not wait for ever on a server that never closes.
        ::shutdown(fd, SHUT_RDWR);
    });
    client_->run_to_close();
    // Set before the join, which would otherwise last until the ten seconds are over. The
    // descriptor is closed only after the join, so the pinger cannot write to a number that has
    // been reused.
    done = true;
    pinger.join();
    ::close(fd);
    // Also fails if the pinger's shutdown ended the wait without a GOAWAY, as the optional would
    // then be empty.
    EXPECT_EQ(client_->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

}  // namespace
