/*
 * Runs one HTTP/2 server session over a real loopback connection and checks what both ends see.
 * The fixture runs the session on a background thread, while the test thread drives a blocking
 * nghttp2 client. A test calls serve with an application, queues requests with submit, and calls
 * run to exchange frames until the streams close; answers are then read by stream id, and the
 * requests that reached the application from seen_. Submitting and resetting merely queue frames,
 * so nothing leaves the client before a flush. TearDown closes the client before it joins the
 * thread, because the session ends with its connection.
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

#include "main/http2_session.hpp"

using namespace quiven;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// These 24 bytes serve twice: the session receives them as input already read, and the client
// drops as many from the start of its own output.
constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the client has gathered for one stream so far. It is complete once closed is set;
// reset_code then holds the code the stream closed with, 0 for a normal end.
struct ClientResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint32_t reset_code = 0;
    bool closed = false;

    // Returns the first field of that name, compared exactly. HTTP/2 field names are lower case on
    // the wire, so tests must ask in lower case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k == name) return v;
        }
        return std::nullopt;
    }
};

// The headers here are the ordinary fields; submit puts the pseudo-header fields in front. An
// empty body sends no DATA at all, so the request ends with its headers.
struct ClientRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A blocking HTTP/2 client on one socket, driven through nghttp2's memory interface.
class TestClient {
public:
    // The session keeps this object's address as the user data of the callbacks, so the client
    // must stay where it was built; the fixture constructs it in place for that reason. nghttp2
    // copies the callback table, which can therefore be freed at once.
    explicit TestClient(tcp::socket socket) : socket_(std::move(socket)) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &TestClient::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &TestClient::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &TestClient::on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &TestClient::on_frame);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 requires a SETTINGS frame first from the client, even an empty one. It is queued
        // here and leaves with the first flush. Being empty, it keeps the default windows of 65535
        // bytes.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~TestClient() { nghttp2_session_del(session_); }

    // Queues a request and returns its stream id. Pseudo-header fields come first because HTTP/2
    // forbids them after ordinary ones. nghttp2 copies names and values during the call, so the
    // local fields may go away afterwards, but it reads the body later, while frames are being
    // sent.
    std::int32_t submit(const ClientRequest& request) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", request.method}, {":path", request.path}, {":scheme", "http"}, {":authority", "test:8899"}};
        fields.insert(fields.end(), request.headers.begin(), request.headers.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        auto body = std::make_unique<Body>(Body{request.body, 0});
        nghttp2_data_provider provider{};
        provider.source.ptr = body.get();
        provider.read_callback = &TestClient::read_body;
        std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 request.body.empty() ? nullptr : &provider, nullptr);
        // Keeps the body alive for those later reads. The vector may grow with further requests,
        // but the pointer handed to nghttp2 stays valid because the Body itself is on the heap.
        bodies_.push_back(std::move(body));
        // Creates the entry now, so that run counts the stream as pending before any answer has
        // arrived.
        responses_[id];
        return id;
    }

    void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

    // Exchanges frames until every submitted stream has closed or the server has closed the connection.
    void run() {
        for (;;) {
            // Sending comes before the blocking read: the output may hold the request itself, a
            // SETTINGS acknowledgement or a window update the server is waiting for. Reading first
            // could leave both ends waiting.
            flush();
            bool pending = false;
            for (const auto& [id, r] : responses_) pending = pending || !r.closed;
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

    // Sends everything nghttp2 is ready to send now. DATA held back by flow control is not
    // included; it becomes available after read_once has taken in a window update, so callers
    // alternate the two.
    void flush() {
        for (;;) {
            const std::uint8_t* chunk = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &chunk);
            if (n <= 0) return;
            std::string_view bytes(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
            // The session under test was handed the preface as already read, like the listener does.
            std::size_t skip = std::min(bytes.size(), preface_left_);
            // Counts down across chunks, however the preface is split. A first chunk of 24 bytes
            // would be dropped whole, and one of 33 would keep its last 9; at 0 later chunks pass
            // unchanged.
            preface_left_ -= skip;
            bytes.remove_prefix(skip);
            boost::system::error_code ec;
            asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
            // A failed write ends the flush quietly, because a server that closes the connection
            // is an expected outcome here. The next read notices the end and sets eof_.
            if (ec) return;
        }
    }

    // Goes past nghttp2 straight to the socket. Used before the first flush, these bytes are the
    // first the server reads after the preface. Unlike flush, it throws when the write fails.
    void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

    const ClientResponse& response(std::int32_t id) { return responses_.at(id); }
    std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
    bool eof() const { return eof_; }

private:
    // A request body and how much of it has already been handed to nghttp2.
    struct Body {
        std::string data;
        std::size_t offset;
    };

    // Blocks until some bytes arrive and feeds them to nghttp2, which calls the callbacks below
    // before it returns. Any read error counts as the end of the connection, and so does input
    // that nghttp2 cannot process; otherwise the loops in run and run_to_close would not stop.
    void read_once() {
        std::array<std::uint8_t, 65536> buffer;
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec) {
            eof_ = true;
            return;
        }
        if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) eof_ = true;
    }

    static TestClient& self(void* p) { return *static_cast<TestClient*>(p); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
        auto& r = self(p).responses_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // The status arrives as a pseudo-header field and is kept apart, so headers holds ordinary
        // fields.
        if (n == ":status") {
            r.status = static_cast<unsigned>(std::stoul(v));
        } else {
            r.headers.emplace_back(n, v);
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* p) {
        // One body may come in many chunks, so they are appended. nghttp2 queues the window
        // updates for consumed data by itself, and the next flush sends them.
        self(p).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // Runs for a normal end as well as for a reset by either side; this is what lets run finish.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
        auto& r = self(p).responses_[id];
        r.closed = true;
        r.reset_code = code;
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
        if (frame->hd.type == NGHTTP2_GOAWAY) self(p).goaway_code_ = frame->goaway.error_code;
        return 0;
    }

    // Copies as much as fits and remembers the position for the next call. With 10 bytes left and
    // a length of 16384, n is 10, the offset reaches the size, and the EOF flag makes that frame
    // the last of the request.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* body = static_cast<Body*>(source->ptr);
        std::size_t n = std::min(length, body->data.size() - body->offset);
        std::memcpy(buf, body->data.data() + body->offset, n);
        body->offset += n;
        if (body->offset == body->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, ClientResponse> responses_;
    std::vector<std::unique_ptr<Body>> bodies_;
    // Empty until a GOAWAY arrives, which keeps "none received" apart from error code 0.
    std::optional<std::uint32_t> goaway_code_;
    bool eof_ = false;
    std::size_t preface_left_ = client_preface.size();
};

// Serves one connection with `app` on a background thread and hands the test the client end,
// the client preface already sent.
class Http2SessionTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free one. Connecting before accepting works on a single thread
    // because the listening socket completes the connection in its backlog.
    void serve(Handler app) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client_socket(io_);
        client_socket.connect(acceptor.local_endpoint());
        tcp::socket server_socket = acceptor.accept();
        // As the listener does; without it every window update waits for a delayed ACK.
        client_socket.set_option(tcp::no_delay(true));
        server_socket.set_option(tcp::no_delay(true));
        asio::co_spawn(io_, run_http2_session(std::move(server_socket), std::string(client_preface), std::move(app)),
                       asio::detached);
        // The session must be spawned before this thread starts: run returns at once when the
        // io_context has no work, and nothing would then serve the client. It returns by itself
        // when the session is over.
        thread_ = std::thread([this] { io_.run(); });
        client_.emplace(std::move(client_socket));
    }

    void TearDown() override {
        // Destroying the client closes its socket, which lets the session end. Joining first could
        // wait for a session that still expects input.
        client_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Records every request the application sees.
    Handler recording(HttpResponse answer) {
        // The returned handler is called outside the test thread, hence the lock around seen_. It
        // holds its own copy of the answer but refers to the fixture, which outlives it because
        // TearDown joins the thread.
        return [this, answer](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            return answer;
        };
    }

    // Declared first so that it is destroyed last; the client's socket belongs to it.
    asio::io_context io_;
    std::thread thread_;
    std::optional<TestClient> client_;
    std::mutex mutex_;
    std::vector<HttpRequest> seen_;
};

HttpResponse plain(unsigned status, std::string body) {
    HttpResponse r = text_response(status, std::move(body));
    // The mixed-case name gives the tests something to see lower-cased on the wire.
    r.headers.add("Access-Control-Allow-Origin", "*");
    return r;
}

TEST_F(Http2SessionTest, HandsTheApplicationOneRequestPerStream) {
    serve(recording(plain(200, "ok")));
    auto id = client_->submit({"POST", "/rpc?x=1", {{"content-type", "application/json"}, {"x-extra", "a"}}, "{}"});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 200u);
    EXPECT_EQ(client_->response(id).body, "ok");
    ASSERT_EQ(seen_.size(), 1u);
    const HttpRequest& seen = seen_[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/rpc?x=1");
    EXPECT_EQ(seen.path(), "/rpc");
    // The application sees the :authority pseudo-header field as an ordinary host header, as it
    // would over HTTP/1.1.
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
    EXPECT_EQ(r.reset_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(Http2SessionTest, HeadSendsHeadersWithoutBody) {
    serve(recording(plain(200, "hello")));
    auto id = client_->submit({"HEAD", "/health", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 200u);
    // HEAD announces the length of the body that GET would have sent, 5 for "hello", and sends
    // none of it.
    EXPECT_EQ(client_->response(id).header("content-length"), "5");
    EXPECT_EQ(client_->response(id).body, "");
}

// An exception from the application must stay within its stream and come back as an ordinary text
// answer instead of ending the session.
TEST_F(Http2SessionTest, ApplicationFailureBecomes500) {
    serve([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    auto id = client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(id).status, 500u);
    EXPECT_EQ(client_->response(id).header("content-type"), "text/plain; charset=utf-8");
}

// HTTP/2 has no status 101, so the session replaces an upgrade answer with 426 and its own text.
// The cross-origin field is carried over, while the handshake field is left out.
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
    EXPECT_FALSE(r.header("sec-websocket-accept"));
}

struct BodyCase {
    std::size_t size;
    bool too_large;
};

// The fixture is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class Http2BodyLimit : public Http2SessionTest, public ::testing::WithParamInterface<BodyCase> {};

// The body arrives in many DATA frames; the limit applies to their sum.
TEST_P(Http2BodyLimit, CountsDataAcrossFrames) {
    serve(recording(plain(200, "ok")));
    auto id = client_->submit({"POST", "/", {{"content-type", "application/json"}}, std::string(GetParam().size, 'x')});
    client_->run();
    // An oversized body is still answered by the application: the session reports it through
    // body_too_large and does not refuse it itself.
    EXPECT_EQ(client_->response(id).status, 200u);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].body_too_large, GetParam().too_large);
    if (!GetParam().too_large) {
        EXPECT_EQ(seen_[0].body.size(), GetParam().size);
    }
}

// The limit itself is still allowed and one byte more is not. The third size checks that a stream
// also finishes when far more data follows after the limit has been passed.
INSTANTIATE_TEST_SUITE_P(Sizes, Http2BodyLimit,
                         ::testing::Values(BodyCase{max_request_body_bytes, false},
                                           BodyCase{max_request_body_bytes + 1, true},
                                           BodyCase{3 * max_request_body_bytes, true}));

TEST_F(Http2SessionTest, AnswersLargeResponseThroughFlowControl) {
    // 5 MiB are 5242880 bytes, about 80 times the 65535-byte window, and both answers share the
    // connection's window. They arrive whole only if the session pauses and resumes sending as
    // window updates come in.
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
    auto big = client_->submit({"GET", "/", {{"x-big", std::string(20000, 'a')}}, ""});
    auto next = client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->response(big).status, 431u);
    // The refusal concerns one stream: the next request on the same connection still succeeds, and
    // it is the only one the application sees.
    EXPECT_EQ(client_->response(next).status, 200u);
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Http2SessionTest, RapidResetEndsTheConnectionWithEnhanceYourCalm) {
    serve(recording(plain(200, "ok")));
    for (int i = 0; i < 1000; ++i) {
        // Incomplete requests, cancelled right away.
        auto id = client_->submit({"POST", "/", {{"content-type", "application/json"}}, std::string(100000, 'x')});
        // The body of 100000 bytes exceeds the 65535-byte window, and the loop reads no window
        // updates, so this flush cannot complete the request before the reset.
        client_->flush();
        client_->reset(id);
        client_->flush();
    }
    // A connection that survived would answer this one.
    client_->submit({"GET", "/", {}, ""});
    client_->run();
    EXPECT_EQ(client_->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    // Reads on past the GOAWAY, because run may return as soon as the streams are closed, while
    // the connection is still open.
    client_->run_to_close();
    EXPECT_TRUE(client_->eof());
}

TEST_F(Http2SessionTest, GarbageAfterPrefaceGetsGoawayThenClose) {
    serve(recording(plain(200, "ok")));
    // Read as a frame header, the first nine bytes "this is n" have the letter s as their type,
    // where HTTP/2 demands SETTINGS. That is a protocol error of the whole connection, so no
    // request reaches the application.
    client_->send_raw("this is not an HTTP/2 frame at all, just text\r\n\r\n");
    client_->run_to_close();
    EXPECT_EQ(client_->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
