/*
 * Drives an Http1Session over a pair of in-memory streams and checks the bytes it writes, the
 * requests it hands to the application, when it ends and how much buffer it holds. A test builds a
 * SessionHarness, calls start() to spawn the session, then sends bytes as the client and compares
 * what came back. The session runs on the test's own thread, inside the harness calls that run the
 * io_context, so nothing moves between them. TestApp stands behind the session and records
 * requests. Answers are mostly compared byte for byte, so the order and letter case of header
 * fields matter here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "handlers/endpoints.hpp"
#include "net/http1_session.hpp"
#include "net/router.hpp"

using namespace quiven;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

const std::string rpc_body = R"({"jsonrpc":"2.0","result":1,"id":1})";

// Builds a POST with the body last, so a test can cut the request at its end to leave out part of
// the body. `extra` goes in as whole header lines and must end each of them with its own line
// break, as "Connection: close\r\n" does.
std::string post_request(std::string_view body, std::string_view extra = "") {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The answer of the test application to a POST of `body`: the body echoed back.
std::string echo_answer(std::string_view body, std::string_view connection = "") {
    // `connection` is a whole header line with its line break, or empty. It stands after
    // Content-Length, the place where the session writes it; with "{}" and no such line the header
    // ends right after "Content-Length: 2".
    return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(connection) + "\r\n" + std::string(body);
}

// The refusals the session writes by itself, without a call to the application: they have no body
// and no content-type. The 413 for a body over the limit is different, as its text comes from
// TestApp.
const std::string refusal_400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string refusal_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Echoes POST bodies, serves GET /health and the /ws checks, and records what it saw.
struct TestApp {
    // Copies of the requests in the order of the calls. They are taken before a request is
    // answered, so failed upgrade checks and bodies over the limit are in here too.
    std::vector<HttpRequest> seen;
    std::size_t response_body_bytes = 0;  // when set, GET /big answers this many bytes

    // The order of the checks matters: /ws and /big are asked for with GET and would otherwise end
    // in the health answer. Whatever is neither GET nor HEAD, by exact letter case, is echoed, so
    // PURGE, FOO and a lower-case get reach the last line.
    HttpResponse operator()(const HttpRequest& request) {
        seen.push_back(request);
        if (request.path() == "/ws") return websocket_endpoint(request);
        if (request.path() == "/big") return text_response(200, std::string(response_body_bytes, 'b'));
        if (request.method == "GET" || request.method == "HEAD") return health_endpoint(request);
        // The session calls the application for a body over its limit as well, with this flag set,
        // and leaves the answer to it.
        if (request.body_too_large) return text_response(413, "too large");
        return json_response(request.body);
    }
};

// One HTTP/1.1 session over an in-memory stream: the test writes as the client and
// reads what the session wrote.
class SessionHarness {
public:
    // An empty `app` selects test_app, and a null `slot` means that the session is in no
    // connection registry. With an `app` of the test's own, test_app.seen stays empty. The handler
    // made here keeps `this`, so a harness must stay where it was built.
    explicit SessionHarness(Http1Limits limits = short_linger(), Handler app = {}, ConnectionSlot* slot = nullptr)
        : server_(ioc_), client_(ioc_) {
        // Joins the two ends before the session exists: what one end writes becomes the input of
        // the other.
        server_.connect(client_);
        app_ = app ? std::move(app) : Handler([this](const HttpRequest& r) { return test_app.operator()(r); });
        session_ = std::make_unique<Http1Session<beast::test::stream>>(server_, app_, limits, slot);
    }

    // Shortens one limit and leaves the rest at their defaults, so a test that needs another short
    // deadline starts from this and sets that one too.
    static Http1Limits short_linger() {
        Http1Limits limits;
        limits.linger_timeout = 20ms;
        return limits;
    }

    // Spawns the session and runs it until it has to wait. `already_read` holds bytes taken from
    // the connection earlier, which run() gets as the beginning of its input.
    void start(std::string already_read = "") {
        // The lambda itself is passed, not the awaitable it returns: co_spawn then keeps the
        // lambda, and with it the captured bytes, alive for as long as the coroutine runs.
        asio::co_spawn(
            ioc_,
            [this, already_read = std::move(already_read)]() -> asio::awaitable<void> {
                auto upgrade = co_await session_->run(already_read);
                upgrade_ = std::move(upgrade);
                // Set after run() has returned, so finished() also means that upgrade() has its
                // final value. An exception from run() would be dropped by `detached` and leave
                // this false.
                finished_ = true;
            },
            asio::detached);
        settle();
    }

    // Returns when the session has done what it can with these bytes, so the answer can be read
    // straight away.
    void send(std::string_view bytes) {
        send_unsettled(bytes);
        settle();
    }
    // Sends without running the session: it sees the bytes at the next settle().
    void send_unsettled(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Runs what is ready, and a little more so that a short deadline can pass.
    void settle() {
        // An io_context that has run out of work stays stopped until restart(), and poll() would
        // then run nothing. poll() does not wait, so a deadline that has not passed yet stays
        // pending.
        ioc_.restart();
        ioc_.poll();
    }
    // Gives deadlines real time to pass. run_for() returns early once no work is left, so `d` is
    // the longest wait and a session that ends sooner shortens it.
    void wait_for(std::chrono::milliseconds d) {
        ioc_.restart();
        ioc_.run_for(d);
    }

    // What the session wrote since the last call.
    std::string received() {
        // str() is a view into the stream's own buffer, so the bytes are copied before clear()
        // empties it. Because of the clearing, a second call in a row returns an empty string.
        std::string out(client_.str());
        client_.clear();
        return out;
    }

    // The session first reads what is still in the stream and then sees the end of it.
    void close_client() {
        client_.close();
        settle();
    }

    bool finished() const { return finished_; }
    // Empty while the session runs, and also after a session that ended without an upgrade.
    const std::optional<Http1Upgrade>& upgrade() const { return upgrade_; }
    // Counts the write operations on the session's end of the stream, which shows whether answers
    // were gathered or sent one by one.
    std::size_t writes() const { return server_.nwrite(); }
    beast::test::stream& server() { return server_; }
    const Http1Session<beast::test::stream>& session() const { return *session_; }

    // Public so that a test can set the size of the /big answer before it sends and look at the
    // recorded requests afterwards.
    TestApp test_app;

private:
    // Declared first because both streams are built on it, and members are constructed in the
    // order of their declaration.
    asio::io_context ioc_;
    beast::test::stream server_;
    beast::test::stream client_;
    Handler app_;
    std::unique_ptr<Http1Session<beast::test::stream>> session_;
    std::optional<Http1Upgrade> upgrade_;
    bool finished_ = false;
};

// Expects `data` to be one whole gzip stream. The checks are EXPECT and not ASSERT because ASSERT
// returns without a value, which a function returning a string does not allow.
std::string inflate_gzip(std::string_view data) {
    z_stream s{};
    // The largest window, 15 bits, plus 16, which tells zlib to expect a gzip header and trailer
    // instead of its own format.
    EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
    // Room for 64 KiB of output. With Z_FINISH a larger result would not reach Z_STREAM_END, and
    // the check below would fail.
    std::string out(1 << 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

TEST(Http1Session, KeepAliveServesRequestsOneAfterAnother) {
    SessionHarness h;
    h.start();
    for (const std::string body : {"{\"a\":1}", "{\"b\":22}", "{}"}) {
        h.send(post_request(body));
        // received() empties the client's buffer, so this comparison covers the answer to this one
        // request.
        EXPECT_EQ(h.received(), echo_answer(body));
    }
    EXPECT_FALSE(h.finished());
    EXPECT_EQ(h.test_app.seen.size(), 3u);
}

// The session fills one request after another into the same storage (fields, body) and
// parses header fields into a block of its own, from the heap beyond it. Requests of
// shrinking and growing size, sent one at a time and pipelined, must each reach the
// application with exactly their own method, target, fields and body.
TEST(Http1Session, EachRequestArrivesWithOnlyItsOwnFieldsAndBody) {
    // `fields` leaves out the framing field: `wire` adds Content-Length or Transfer-Encoding as
    // the last one, and `expect_seen` expects it there.
    struct Sent {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
        bool chunked = false;
    };
    // About 74 bytes a line, 2950 bytes for the 40 fields: a large header that is still far below
    // the size the session refuses.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 40; ++i) many.emplace_back("X-Field-" + std::to_string(i), std::string(60, char('a' + i % 26)));
    // The largest fields and body come first, so anything left over in reused storage would show
    // up in the small requests after it. The last request has neither fields of its own nor a
    // body, right after one with a long target.
    const std::vector<Sent> sent{
        {"POST", "/", many, std::string(5000, 'x')},
        {"POST", "/?q=1", {{"Host", "x"}}, "{}"},
        {"GET", "/health", {{"Host", "x"}, {"Accept", "*/*"}}, ""},
        {"POST", "/", {{"Host", "y"}}, "chunked body", true},
        {"PURGE", "/a-long-target-" + std::string(100, 't'), {{"Host", "z"}}, ""},
        {"POST", "/", {}, ""},
    };
    // Sends a chunked body one character to a chunk, so "chunked body" takes 12 chunks and the
    // closing one of size 0. GET and PURGE carry no framing field and end at the blank line.
    auto wire = [](const Sent& r) {
        std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : r.fields) out += name + ": " + value + "\r\n";
        if (r.chunked) {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            for (char c : r.body) out += "1\r\n" + std::string(1, c) + "\r\n";
            return out + "0\r\n\r\n";
        }
        if (r.method == "POST") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        return out + "\r\n" + r.body;
    };
    // A failed ASSERT in here leaves this lambda and not the test; it keeps the loop from reading
    // past the end of `seen`.
    auto expect_seen = [&](const std::vector<HttpRequest>& seen) {
        ASSERT_EQ(seen.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const Sent& r = sent[i];
            EXPECT_EQ(seen[i].method, r.method) << i;
            EXPECT_EQ(seen[i].target, r.target) << i;
            EXPECT_EQ(seen[i].body, r.body) << i;
            std::vector<std::pair<std::string, std::string>> fields(seen[i].headers.begin(), seen[i].headers.end());
            auto expected = r.fields;
            if (r.chunked) expected.emplace_back("Transfer-Encoding", "chunked");
            if (!r.chunked && r.method == "POST")
                expected.emplace_back("Content-Length", std::to_string(r.body.size()));
            EXPECT_EQ(fields, expected) << i;
        }
    };

    SessionHarness one_at_a_time;
    one_at_a_time.start();
    for (const Sent& r : sent) {
        one_at_a_time.send(wire(r));
        // Taken for GET and PURGE too, though not compared: otherwise their answers would stand in
        // front of the next POST's.
        const std::string answer = one_at_a_time.received();
        if (r.method == "POST") {
            EXPECT_EQ(answer, echo_answer(r.body)) << r.target;
        }
    }
    expect_seen(one_at_a_time.test_app.seen);

    // The same requests as one block of bytes, so the end of one and the start of the next lie in
    // the same input.
    SessionHarness pipelined;
    pipelined.start();
    std::string all;
    for (const Sent& r : sent) all += wire(r);
    pipelined.send(all);
    expect_seen(pipelined.test_app.seen);
    EXPECT_FALSE(pipelined.finished());
}

TEST(Http1Session, PipelinedRequestsInOneSegmentAreAnsweredInOrderInOneWrite) {
    SessionHarness h;
    h.start();
    h.send(post_request("{\"n\":1}") + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + post_request("{\"n\":3}"));
    EXPECT_EQ(h.received(),
              echo_answer("{\"n\":1}") +
                  "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok" +
                  echo_answer("{\"n\":3}"));
    // The session gathers answers while it still has whole requests to read, and writes them
    // together when the input runs out.
    EXPECT_EQ(h.writes(), 1u);
    ASSERT_EQ(h.test_app.seen.size(), 3u);
    EXPECT_EQ(h.test_app.seen[1].method, "GET");
    EXPECT_EQ(h.test_app.seen[2].body, "{\"n\":3}");
}

TEST(Http1Session, BytesReadWhileSniffingAreTheStartOfTheFirstRequest) {
    SessionHarness h;
    const std::string request = post_request("{\"sniffed\":true}");
    // The first five bytes, "POST ", go to run() directly and the rest arrives through the stream.
    // The request is answered if the session joins the two in this order.
    h.start(request.substr(0, 5));
    h.send(request.substr(5));
    EXPECT_EQ(h.received(), echo_answer("{\"sniffed\":true}"));
}

TEST(Http1Session, ARequestArrivingInPiecesIsAnsweredOnceWhole) {
    SessionHarness h;
    h.start();
    const std::string request = post_request("{\"split\":[1,2,3]}");
    // The check stands before the send, so it covers the pieces sent so far and leaves the answer
    // to the last piece for the comparison after the loop.
    for (std::size_t i = 0; i < request.size(); i += 9) {
        EXPECT_EQ(h.received(), "");
        h.send(request.substr(i, 9));
    }
    EXPECT_EQ(h.received(), echo_answer("{\"split\":[1,2,3]}"));
}

TEST(Http1Session, AnswersSurviveAStreamThatTakesFewBytesPerWrite) {
    SessionHarness h;
    // A write takes at most 7 bytes, so the session has to go on from where the last one stopped
    // until both answers are out.
    h.server().write_size(7);
    h.start();
    h.send(post_request("{\"slow\":\"reader\"}") + post_request("{}"));
    EXPECT_EQ(h.received(), echo_answer("{\"slow\":\"reader\"}") + echo_answer("{}"));
    EXPECT_FALSE(h.finished());
}

// Answers gathered past the write batch leave then, and the requests after them in the same
// segment are still read and answered, in order.
TEST(Http1Session, PipelinedAnswersPastTheWriteBatchLeaveInBatches) {
    SessionHarness h;
    // Two such bodies are larger than the batch by at least one byte even without their headers,
    // so the second answer is the one that passes it.
    h.test_app.response_body_bytes = limits::write_batch_bytes / 2 + 1;
    h.start();
    const std::string get_big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    h.send(get_big + get_big + get_big + post_request("{\"n\":4}"));
    const std::string big_answer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(h.test_app.response_body_bytes) + "\r\n\r\n" +
                                   std::string(h.test_app.response_body_bytes, 'b');
    EXPECT_EQ(h.received(), big_answer + big_answer + big_answer + echo_answer("{\"n\":4}"));
    // The first two answers pass the batch; the other two leave when the bytes run out.
    EXPECT_EQ(h.writes(), 2u);
    EXPECT_FALSE(h.finished());
}

// A client that ends its side in the middle of a request: the requests before it are
// answered (and 100 Continue sent where the body was asked for), the piece is neither
// answered nor refused, and the session ends.
struct ClientEndsCase {
    // Becomes part of the test's name, for which GoogleTest accepts letters, digits and
    // underscores. This holds for the other case types too.
    const char* name;
    std::string piece;
    std::string interim = "";
};

class Http1SessionClientEnds : public ::testing::TestWithParam<ClientEndsCase> {};

TEST_P(Http1SessionClientEnds, InTheMiddleOfARequest) {
    SessionHarness h;
    h.start();
    h.send(post_request("{\"n\":1}") + GetParam().piece);
    // The earlier request is answered although the next one is incomplete; a session that held the
    // answer back until the piece was whole would fail here.
    EXPECT_EQ(h.received(), echo_answer("{\"n\":1}") + GetParam().interim);
    EXPECT_FALSE(h.finished());
    h.close_client();
    EXPECT_EQ(h.received(), "");
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.test_app.seen.size(), 1u);
}

// The pieces stop at different stages of reading. In "body" the length says 7 and the last 3 bytes
// are cut, so {"n" arrives; in "chunked_body" the chunk announces 5 bytes and brings "hel".
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1SessionClientEnds,
    ::testing::Values(ClientEndsCase{"request_line", "GET /hea"},
                      ClientEndsCase{"header", "GET /health HTTP/1.1\r\nHost: x\r\n"},
                      ClientEndsCase{"body", post_request("{\"n\":2}").substr(0, post_request("{\"n\":2}").size() - 3)},
                      ClientEndsCase{"chunked_body",
                                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
                      ClientEndsCase{"after_100_continue",
                                     post_request("{\"n\":2}", "Expect: 100-continue\r\n")
                                         .substr(0, post_request("{\"n\":2}", "Expect: 100-continue\r\n").size() - 3),
                                     "HTTP/1.1 100 Continue\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CloseCase {
    const char* name;
    std::string request;
    std::string answer;
};

class Http1SessionCloses : public ::testing::TestWithParam<CloseCase> {};

// A second request follows in the same bytes. Since the whole output must equal one answer, the
// test fails if that request is answered as well.
TEST_P(Http1SessionCloses, AfterTheAnswer) {
    SessionHarness h;
    h.start();
    h.send(GetParam().request + post_request("{\"never\":\"read\"}"));
    h.close_client();  // ends the drain that follows a refusal
    EXPECT_EQ(h.received(), GetParam().answer);
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(h.upgrade());
}

// The HTTP/1.0 answer has no Connection field, as closing is the default of that version. In the
// last case the declared length alone is one byte over the limit, so the refusal does not wait for
// the body; its 9 bytes are TestApp's "too large".
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1SessionCloses,
    ::testing::Values(
        CloseCase{"connection_close", post_request("{}", "Connection: close\r\n"),
                  echo_answer("{}", "Connection: close\r\n")},
        CloseCase{"http10", "GET /health HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
        CloseCase{"malformed_request_line", "GARBAGE\r\n\r\n", refusal_400},
        CloseCase{"malformed_header_line", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n", refusal_400},
        CloseCase{"bad_chunk_size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                  refusal_400},
        CloseCase{"header_over_limit", "GET /health HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
                  refusal_431},
        CloseCase{
            "declared_body_over_limit",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(max_request_body_bytes + 1) + "\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: "
            "9\r\nConnection: close\r\n\r\ntoo large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with the 17 KiB case above, this 15 KiB value holds the limit between two sizes.
TEST(Http1Session, HeaderJustUnderTheLimitIsServed) {
    SessionHarness h;
    h.start();
    h.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(15 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(h.received(),
              "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok");
}

// The header limit holds for the whole header block, however the network cuts it: the
// parser's own limit counts only the bytes of one call.
struct HeaderBlockCase {
    const char* name;
    std::size_t fields;
    std::size_t piece_bytes;  // 0: in one write
    bool refused;
};

class Http1SessionHeaderBlock : public ::testing::TestWithParam<HeaderBlockCase> {};

// Once the header is refused the loop still sends the remaining pieces, and the exact comparison
// shows that nothing is written after the one refusal.
TEST_P(Http1SessionHeaderBlock, IsCountedWhole) {
    const HeaderBlockCase& c = GetParam();
    std::string request = "GET /health HTTP/1.1\r\n";
    for (std::size_t i = 0; i < c.fields; ++i) request += "a:b\r\n";
    request += "\r\n";
    SessionHarness h;
    h.start();
    const std::size_t piece = c.piece_bytes == 0 ? request.size() : c.piece_bytes;
    for (std::size_t at = 0; at < request.size(); at += piece) h.send(std::string_view(request).substr(at, piece));
    EXPECT_EQ(h.received(), c.refused ? refusal_431
                                      : "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 2\r\n\r\nok");
}

INSTANTIATE_TEST_SUITE_P(Cases, Http1SessionHeaderBlock,
                         ::testing::Values(HeaderBlockCase{"small_fields_under_the_limit", 3000, 1000, false},
                                           HeaderBlockCase{"small_fields_over_the_limit_in_pieces", 6500, 1000, true},
                                           HeaderBlockCase{"small_fields_over_the_limit_at_once", 6500, 0, true},
                                           HeaderBlockCase{"many_more_fields_in_pieces", 7000, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunked body whose chunk-size line or trailer never ends: the session holds a few KiB of
// it, not all the client sends, and refuses the request.
struct EndlessCase {
    const char* name;
    // What follows the header: it leads the parser into the part that `filler` then keeps from
    // ending.
    std::string start;
    std::string filler;  // sent again and again
    std::string answer;
};

class Http1SessionEndlessChunkedParts : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(Http1SessionEndlessChunkedParts, AreRefusedWithLittleHeld) {
    const EndlessCase& c = GetParam();
    SessionHarness h;
    h.start();
    h.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
    // At least 4 KiB for one send: 4096 bytes of a one-character filler, or 4100 of "a:b" lines.
    std::string filler;
    while (filler.size() < 4096) filler += c.filler;
    std::string received;
    // Stops at the first output, and after 256 sends, about 1 MiB, in case no refusal comes.
    for (int i = 0; i < 256 && received.empty() && !h.finished(); ++i) {
        h.send(filler);
        received = h.received();
        // Checked after each send, since the bound must hold along the way. A session that kept
        // all it was sent would reach 64 KiB with the 16th send.
        EXPECT_LT(h.session().buffer_capacity(), 64 * 1024) << "after " << i + 1 << " writes";
    }
    EXPECT_EQ(received, c.answer);
    h.close_client();
    EXPECT_TRUE(h.finished());
    EXPECT_TRUE(h.test_app.seen.empty());
}

// The extensions are tried on the first chunk, a later one and the closing one. An endless
// chunk-size line is refused as a bad request, while endless trailers count as header fields that
// are too large.
INSTANTIATE_TEST_SUITE_P(Cases, Http1SessionEndlessChunkedParts,
                         ::testing::Values(EndlessCase{"first_chunk_extension", "1;", "e", refusal_400},
                                           EndlessCase{"later_chunk_extension", "1\r\na\r\n2;x=", "e", refusal_400},
                                           EndlessCase{"last_chunk_extension", "1\r\na\r\n0;", "e", refusal_400},
                                           EndlessCase{"trailer_fields", "1\r\na\r\n0\r\n", "a:b\r\n", refusal_431},
                                           EndlessCase{"trailer_field_value", "1\r\na\r\n0\r\nx-t: ", "v",
                                                       refusal_431}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Http1Session, ChunkedBodyOverTheLimitIsRefusedAsItArrives) {
    SessionHarness h;
    h.start();
    h.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    // 0x10000 is the chunk's size in both the hex line and the count. The loop sends one chunk
    // more than fit whole into the limit, so the last one takes the body past it.
    for (std::size_t sent = 0; sent <= max_request_body_bytes && !h.finished(); sent += 0x10000) h.send(chunk);
    h.close_client();
    EXPECT_EQ(h.received(),
              "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: "
              "9\r\nConnection: close\r\n\r\ntoo large");
    // The application is called once, and is told that the body is too large.
    ASSERT_EQ(h.test_app.seen.size(), 1u);
    EXPECT_TRUE(h.test_app.seen[0].body_too_large);
}

TEST(Http1Session, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    SessionHarness h;
    h.start();
    const std::string body = "{\"after\":\"continue\"}";
    const std::string request = post_request(body, "Expect: 100-continue\r\n");
    // The body is the end of the request, so taking off its size leaves exactly the header, and
    // the session has to ask for the rest.
    h.send(request.substr(0, request.size() - body.size()));
    EXPECT_EQ(h.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    h.send(body);
    EXPECT_EQ(h.received(), echo_answer(body));
}

// The length is that of the "ok" a GET would bring. The next answer must follow the header
// directly: a client would take a stray body for the beginning of that answer.
TEST(Http1Session, HeadAnnouncesTheLengthAndSendsNoBody) {
    SessionHarness h;
    h.start();
    h.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n" + post_request("{}"));
    EXPECT_EQ(h.received(), "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n" +
                                echo_answer("{}"));
}

TEST(Http1Session, GzipAnswersAreChunkedOnHttp11AndLengthFramedOnHttp10) {
    const std::string body(200, 'x');
    // The handler refers to `body`, which is declared before it and before the harness and so
    // outlives both.
    Handler app = cors_gzip_layer([&](const HttpRequest&) { return json_response(body); });
    SessionHarness h(SessionHarness::short_linger(), app);
    h.start();
    h.send("GET /a HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    const std::string chunked = h.received();
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\naccess-control-allow-origin: *\r\n"
        "vary: origin, access-control-request-method, access-control-request-headers\r\n"
        "vary: accept-encoding\r\ncontent-encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
    // An ASSERT, because substr() below throws if the output is shorter than the expected header.
    ASSERT_EQ(chunked.substr(0, head.size()), head);
    std::string rest = chunked.substr(head.size());
    const std::size_t size_end = rest.find("\r\n");
    // The chunk size is hexadecimal. The data begins two bytes after the end of the digits, past
    // the line break, and the closing chunk must follow it at once, so the compressed body is a
    // single chunk.
    const std::size_t size = std::stoul(rest.substr(0, size_end), nullptr, 16);
    EXPECT_EQ(inflate_gzip(rest.substr(size_end + 2, size)), body);
    EXPECT_EQ(rest.substr(size_end + 2 + size), "\r\n0\r\n\r\n");

    h.send("GET /a HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
    const std::string plain = h.received();
    // HTTP/1.0 has no chunked coding, so the same compressed bytes are announced by their length,
    // which equals the size of the chunk above.
    EXPECT_NE(plain.find("\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("chunked"), std::string::npos);
}

const std::string upgrade_request =
    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
    "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// run() returns with the upgrade instead of waiting for another request, so the answer still
// gathered for the POST has to be written before it returns.
TEST(Http1Session, AnUpgradeIsHandedBackWithTheRequestAfterEarlierAnswersAreSent) {
    SessionHarness h;
    h.start();
    h.send(post_request("{\"first\":1}") + upgrade_request);
    EXPECT_TRUE(h.finished());
    ASSERT_TRUE(h.upgrade());
    const auto& request = h.upgrade()->request;
    EXPECT_EQ(request.method(), http::verb::get);
    EXPECT_EQ(request.target(), "/ws");
    EXPECT_EQ(request[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(request[http::field::upgrade], "websocket");
    // The 101 is the WebSocket session's to write; only the earlier answer went out.
    EXPECT_EQ(h.received(), echo_answer("{\"first\":1}"));
}

TEST(Http1Session, AFailedUpgradeIsAnsweredAndTheConnectionKept) {
    SessionHarness h;
    h.start();
    h.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(h.finished());
    // The 25 characters are the status line up to its carriage return. The status is that of
    // `refusal_400`, but here it is the application's answer, and the session goes on after it.
    EXPECT_EQ(h.received().substr(0, 25), "HTTP/1.1 400 Bad Request\r");
}

TEST(Http1Session, HeaderAndBodyShareOneDeadline) {
    Http1Limits limits = SessionHarness::short_linger();
    limits.request_timeout = 200ms;
    SessionHarness h(limits);
    h.start();
    const std::string request = post_request("{\"late\":\"body\"}");
    // Past the four characters of the blank line, so the second send ends exactly where the body
    // would begin.
    const std::size_t header_end = request.find("\r\n\r\n") + 4;
    h.send(request.substr(0, 10));
    h.wait_for(150ms);
    // The header completes within the request's time; the body would come after it.
    h.send(request.substr(10, header_end - 10));
    // By now 300 ms have gone since the request began, more than the 200 ms allowed. Had the
    // deadline started afresh with the finished header, only 150 ms would count and the session
    // would still be waiting.
    h.wait_for(150ms);
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.received(), "");
    EXPECT_TRUE(h.test_app.seen.empty());
}

TEST(Http1Session, AnIdleConnectionIsClosedAfterTheIdleTime) {
    Http1Limits limits = SessionHarness::short_linger();
    limits.idle_timeout = 50ms;
    SessionHarness h(limits);
    h.start();
    h.send(post_request("{}"));
    EXPECT_EQ(h.received(), echo_answer("{}"));
    // Much longer than the 50 ms allowed, which leaves room for a slow machine; the wait ends as
    // soon as the session does.
    h.wait_for(300ms);
    EXPECT_TRUE(h.finished());
}

// A session in the connection registry is offered for closing only while it waits between
// requests; chosen then, it closes at once.
TEST(Http1Session, IsClosedToMakeRoomOnlyWhileWaitingBetweenRequests) {
    // Room for one connection, so the second admit() has to pick the session to close. The slot is
    // declared before the harness because the session is given a pointer to it and must not
    // outlive it.
    const auto registry = ConnectionRegistry::create(1);
    ConnectionSlot slot = registry->admit();
    SessionHarness h(SessionHarness::short_linger(), {}, &slot);
    h.start();
    EXPECT_EQ(registry->idle(), 1u);
    h.send(post_request("{}"));
    EXPECT_EQ(h.received(), echo_answer("{}"));
    EXPECT_EQ(registry->idle(), 1u);

    ConnectionSlot newcomer = registry->admit();
    ASSERT_TRUE(newcomer);
    // Being chosen does not end the session inside admit(); it has to run once more to notice.
    h.settle();
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.received(), "");
}

// Chosen while a request was already on its way: that request is answered, with
// `Connection: close`, and the connection ends.
TEST(Http1Session, ChosenAsARequestArrivesAnswersItAndCloses) {
    const auto registry = ConnectionRegistry::create(1);
    ConnectionSlot slot = registry->admit();
    SessionHarness h(SessionHarness::short_linger(), {}, &slot);
    h.start();
    // The bytes are in the stream, but the session has not run since and still counts as waiting
    // when the newcomer is admitted.
    h.send_unsettled(post_request("{}"));
    ConnectionSlot newcomer = registry->admit();
    ASSERT_TRUE(newcomer);
    h.settle();
    EXPECT_EQ(h.received(), echo_answer("{}", "Connection: close\r\n"));
    EXPECT_TRUE(h.finished());
}

struct HeldCase {
    const char* name;
    std::string request;
    std::size_t response_body_bytes = 0;
};

class Http1SessionBuffers : public ::testing::TestWithParam<HeldCase> {};

// While the session waits for the network, it holds no buffer sized by an earlier or a
// merely announced large message.
TEST_P(Http1SessionBuffers, AreSmallWhileWaiting) {
    SessionHarness h;
    h.test_app.response_body_bytes = GetParam().response_body_bytes;
    h.start();
    h.send(GetParam().request);
    EXPECT_FALSE(h.finished());
    // The harness changes nothing but the linger time, so the default limits used here are those
    // of the session.
    EXPECT_LT(h.session().buffer_capacity(), 3 * Http1Limits{}.retained_buffer_bytes);
}

// The first case announces the largest allowed body and sends a few bytes of it, which would
// expose a buffer reserved from the declared length. The others put 1 MiB through the session,
// once as an answer and once as a request.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1SessionBuffers,
    ::testing::Values(HeldCase{"announced_body_not_sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                              std::to_string(max_request_body_bytes) +
                                                              "\r\n\r\n{\"only\":\"the start\""},
                      HeldCase{"after_a_large_answer", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 1024 * 1024},
                      HeldCase{"after_a_large_request", post_request(std::string(1024 * 1024, ' ')), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the application sees of a request, and the keep-alive decision, against what
// Beast's own request parser makes of the same bytes: the request line, the fields in the
// order its field container keeps them (a repeated name grouped after its first), the
// body, and the message's keep-alive rule (its first Connection field).
struct ReadCase {
    const char* name;
    // Exactly one complete request, since the test requires the reference parser to use up these
    // bytes and be done.
    std::string bytes;
};

class RequestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RequestReading, SeesWhatBeastsParserMakesOfTheBytes) {
    const std::string& bytes = GetParam().bytes;
    http::request_parser<http::string_body> reference;
    // Without this, put() returns after the header and leaves the body unread, and the count of
    // used bytes would not match.
    reference.eager(true);
    boost::system::error_code ec;
    ASSERT_EQ(reference.put(asio::buffer(bytes), ec), bytes.size()) << ec.message();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(reference.is_done());
    const auto& message = reference.get();

    SessionHarness h;
    h.start();
    h.send(bytes);
    ASSERT_EQ(h.test_app.seen.size(), 1u);
    const HttpRequest& seen = h.test_app.seen[0];
    EXPECT_EQ(seen.method, std::string(message.method_string()));
    EXPECT_EQ(seen.target, std::string(message.target()));
    std::vector<std::pair<std::string, std::string>> expected_fields;
    for (const auto& field : message) expected_fields.emplace_back(field.name_string(), field.value());
    // For "repeated_names_grouped" both lists must read A: 1, a: 3, A: 6, B: 2, b: 5, C: 4, with
    // the names in the letter case they were sent in.
    const std::vector<std::pair<std::string, std::string>> seen_fields(seen.headers.begin(), seen.headers.end());
    EXPECT_EQ(seen_fields, expected_fields);
    EXPECT_EQ(seen.body, message.body());
    // A connection kept alive waits for the next request; any other is closed.
    EXPECT_EQ(h.finished(), !message.keep_alive());
}

// Some methods here are unknown to TestApp or in lower case and get an echo instead of the health
// text. That does no harm, as the answers are not compared.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestReading,
    ::testing::Values(ReadCase{"plain_post", post_request(rpc_body)},
                      ReadCase{"repeated_names_grouped",
                               "GET /health HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\nC: 4\r\nb: 5\r\nA: 6\r\n\r\n"},
                      ReadCase{"unknown_method", "FOO /x?y=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"},
                      ReadCase{"lower_case_method", "get /health HTTP/1.1\r\nHost: x\r\n\r\n"},
                      ReadCase{"value_white_space", "GET /health HTTP/1.1\r\nX:  \t v  w \t\r\nY:\r\nZ:z\r\n\r\n"},
                      ReadCase{"http10_default", "GET /health HTTP/1.0\r\nHost: x\r\n\r\n"},
                      ReadCase{"http10_keep_alive", "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
                      ReadCase{"http11_close", "GET /health HTTP/1.1\r\nConnection: foo, Close\r\n\r\n"},
                      ReadCase{
                          "first_connection_field_rules",
                          "GET /health HTTP/1.1\r\nConnection: keep-alive\r\nHost: x\r\nconnection: close\r\n\r\n"},
                      ReadCase{"http10_first_connection_field_rules",
                               "GET /health HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n"},
                      ReadCase{"chunked_body",
                               "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n"},
                      ReadCase{"empty_body_post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake handed to the WebSocket session is the request as Beast's parser reads it.
TEST(Http1Session, TheUpgradeRequestIsTheOneBeastsParserReads) {
    // X-A comes twice with the key between the two, so the fields match only if the session groups
    // repeated names as the parser does: x-a: 2 moves up before the key.
    const std::string bytes =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-A: 1\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nx-a: 2\r\nSec-WebSocket-Version: 13\r\n\r\n";
    http::request_parser<http::string_body> reference;
    boost::system::error_code ec;
    reference.put(asio::buffer(bytes), ec);
    ASSERT_FALSE(ec);
    // The header is enough here, as the handshake has no body and the comparison covers the
    // request line and the fields.
    ASSERT_TRUE(reference.is_header_done());

    SessionHarness h;
    h.start();
    h.send(bytes);
    ASSERT_TRUE(h.finished());
    ASSERT_TRUE(h.upgrade().has_value());
    const auto& handed = h.upgrade()->request;
    const auto& message = reference.get();
    EXPECT_EQ(handed.method(), message.method());
    EXPECT_EQ(handed.target(), message.target());
    EXPECT_EQ(handed.version(), message.version());
    std::vector<std::pair<std::string, std::string>> got, expected;
    for (const auto& field : handed) got.emplace_back(field.name_string(), field.value());
    for (const auto& field : message) expected.emplace_back(field.name_string(), field.value());
    EXPECT_EQ(got, expected);
}

}  // namespace
