#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "h2_codec_access.hpp"
#include "h2_test_peer.hpp"
#include "http2_frames.hpp"
#include "net/http2_codec.hpp"
#include "net/limits.hpp"

using namespace quiven;
using namespace quiven::test;
using namespace std::chrono_literals;

namespace {

using Clock = Http2Codec::Clock;
constexpr std::size_t budget = limits::http2_connection_body_budget_bytes;

using Peer = H2Peer;

HttpResponse text_answer(unsigned status, std::string body) { return text_response(status, std::move(body)); }

class Http2CodecTest : public ::testing::Test {
protected:
    // Declared before the codec, which reads the clock as it is built.
    Clock::time_point now_ = Clock::time_point{} + 1h;
    Http2Codec codec_{[this] { return now_; }};
    std::vector<HttpRequest> seen_;
    HttpResponse answer_ = text_answer(200, "ok");

    // Answers every complete request the way the connection does.
    void serve() {
        codec_.answer_ready([this](const HttpRequest& request, HttpResponse& response) {
            seen_.push_back(request);
            response = answer_;
        });
    }

    std::string drained() {
        std::string out;
        EXPECT_TRUE(codec_.drain(out, unlimited));
        return out;
    }

    // Moves bytes both ways until neither side has anything more to say.
    void exchange(Peer& peer) {
        for (int round = 0; round < 100000; ++round) {
            std::string to_codec = peer.output();
            if (!to_codec.empty()) codec_.feed(to_codec);
            serve();
            std::string to_peer = drained();
            if (!to_peer.empty()) peer.input(to_peer);
            if (to_codec.empty() && to_peer.empty()) return;
        }
        FAIL() << "the exchange did not settle";
    }

    // Feeds hand-built bytes, answers, and returns the frames the codec sends back.
    std::vector<Frame> send(std::string_view bytes) {
        codec_.feed(bytes);
        serve();
        return parse_frames(drained());
    }

    static std::vector<Frame> of_type(const std::vector<Frame>& frames, std::uint8_t type) {
        std::vector<Frame> out;
        std::copy_if(frames.begin(), frames.end(), std::back_inserter(out),
                     [type](const Frame& f) { return f.type == type; });
        return out;
    }
};

// (name, method, request body, response body the peer must read)
struct ExchangeCase {
    const char* name;
    const char* method;
    std::size_t body_bytes;
    const char* expected_body;
};

class Http2CodecExchange : public Http2CodecTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Http2CodecExchange, HandsOutTheRequestAndFramesTheAnswer) {
    const auto& c = GetParam();
    answer_ = text_answer(200, "hello");
    Peer peer;
    auto id = peer.submit(c.method, std::string(c.body_bytes, 'b'), {{"x-extra", "a"}});
    exchange(peer);

    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, c.method);
    EXPECT_EQ(seen_[0].target, "/");
    EXPECT_EQ(seen_[0].headers.get("host"), "test:8899");
    EXPECT_EQ(seen_[0].headers.get("x-extra"), "a");
    EXPECT_EQ(seen_[0].body, std::string(c.body_bytes, 'b'));
    const auto& r = peer.response(id);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_EQ(r.body, c.expected_body);
    EXPECT_EQ(codec_.open_streams(), 0u);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, Http2CodecExchange,
                         ::testing::Values(ExchangeCase{"get", "GET", 0, "hello"}, ExchangeCase{"head", "HEAD", 0, ""},
                                           ExchangeCase{"post_small", "POST", 2, "hello"},
                                           // Many DATA frames and two stream windows.
                                           ExchangeCase{"post_at_limit", "POST", max_request_body_bytes, "hello"}),
                         [](const auto& info) { return info.param.name; });

class Http2CodecReuse : public Http2CodecTest, public ::testing::WithParamInterface<bool> {};

// Streams come and go in any order and their objects, with the storage of their messages,
// are used again: a later request must see none of an earlier one's fields or body, and
// each answer must reach its own stream. Answered in place as the connection does, or taken
// out and answered in the reverse order of arrival.
TEST_P(Http2CodecReuse, StreamsUsedAgainCarryNothingOver) {
    const bool in_place = GetParam();
    Peer peer;
    auto named = [](const HttpRequest& request) {
        return text_answer(200, std::string(request.headers.get("x-tag").value_or("none")) + ":" + request.body);
    };
    auto answer_all = [&] {
        for (int round = 0; round < 100; ++round) {
            std::string to_codec = peer.output();
            if (!to_codec.empty()) codec_.feed(to_codec);
            if (in_place) {
                codec_.answer_ready([&](const HttpRequest& request, HttpResponse& response) {
                    seen_.push_back(request);
                    response = named(request);
                });
            } else {
                std::vector<Http2CodecTestAccess::Request> batch;
                while (auto request = Http2CodecTestAccess::next_request(codec_)) batch.push_back(std::move(*request));
                for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                    seen_.push_back(it->request);
                    Http2CodecTestAccess::respond(codec_, it->stream_id, named(it->request));
                }
            }
            std::string to_peer = drained();
            if (!to_peer.empty()) peer.input(to_peer);
            if (to_codec.empty() && to_peer.empty()) return;
        }
        FAIL() << "the exchange did not settle";
    };
    // Bodies and fields larger than a pooled stream keeps, so that both kinds of reuse are seen.
    const std::string long_body(6000, 'l');
    const auto early = peer.submit("POST", long_body, {{"x-tag", "early"}, {"x-long", std::string(9000, 'v')}});
    answer_all();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].body, long_body);
    EXPECT_EQ(peer.response(early).body, "early:" + long_body);
    seen_.clear();

    const auto first = peer.submit("POST", "aaa", {{"x-tag", "first"}, {"x-only-first", "1"}});
    const auto stalled = peer.submit("POST", "bb", {{"x-tag", "stalled"}}, false);
    const auto second = peer.submit("GET", "", {{"x-tag", "second"}});
    answer_all();
    EXPECT_EQ(codec_.open_streams(), 1u);
    EXPECT_EQ(codec_.held_body_bytes(), 2u);
    peer.reset(stalled);
    answer_all();
    EXPECT_EQ(codec_.open_streams(), 0u);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);

    const auto third = peer.submit("POST", "c", {{"x-tag", "third"}});
    const auto fourth = peer.submit("HEAD", "", {});
    answer_all();

    ASSERT_EQ(seen_.size(), 4u);
    const struct {
        std::int32_t id;
        const char* method;
        const char* tag;
        const char* body;
    } expected[] = {{first, "POST", "first", "aaa"},
                    {second, "GET", "second", ""},
                    {third, "POST", "third", "c"},
                    {fourth, "HEAD", nullptr, ""}};
    for (const auto& e : expected) {
        auto request = std::find_if(seen_.begin(), seen_.end(), [&](const HttpRequest& r) {
            return r.method == e.method &&
                   r.headers.get("x-tag") == (e.tag ? std::optional<std::string_view>(e.tag) : std::nullopt);
        });
        ASSERT_NE(request, seen_.end()) << e.method << " " << (e.tag ? e.tag : "untagged");
        EXPECT_EQ(request->body, e.body);
        // host, x-tag and only what this request sent.
        EXPECT_EQ(request->headers.size(),
                  std::string_view(e.method) == "POST" && e.tag == std::string_view("first") ? 3u : (e.tag ? 2u : 1u));
        const auto& response = peer.response(e.id);
        EXPECT_TRUE(response.closed);
        EXPECT_EQ(response.status, 200u);
        const std::string body = std::string(e.tag ? e.tag : "none") + ":" + e.body;
        EXPECT_EQ(response.body, std::string_view(e.method) == "HEAD" ? "" : body);
        EXPECT_EQ(response.header("content-length"), std::to_string(body.size()));
    }
    EXPECT_EQ(peer.response(stalled).close_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(codec_.open_streams(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, Http2CodecReuse, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "in_place" : "taken_out"; });

TEST_F(Http2CodecTest, RequestLeavesOnlyWhenItsStreamEnds) {
    send(client_start());
    send(request_headers(1, "POST", false));
    for (std::string_view part : {"{\"a\"", ":1", "}"}) {
        EXPECT_FALSE(Http2CodecTestAccess::next_request(codec_));
        codec_.feed(frame(data_frame, 0, 1, part));
    }
    EXPECT_EQ(codec_.held_body_bytes(), 7u);
    codec_.feed(frame(data_frame, end_stream, 1, ""));
    auto request = Http2CodecTestAccess::next_request(codec_);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->stream_id, 1);
    EXPECT_EQ(request->request.body, "{\"a\":1}");
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
}

TEST_F(Http2CodecTest, ConcurrentStreamsPastTheLimitAreRefused) {
    send(client_start());
    std::string opening;
    const std::uint32_t limit = limits::http2_max_concurrent_streams;
    for (std::uint32_t i = 0; i <= limit; ++i) opening += request_headers(2 * i + 1, "POST", false);
    auto frames = send(opening);

    auto resets = of_type(frames, rst_stream_frame);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].stream, 2 * limit + 1);
    EXPECT_TRUE(of_type(frames, goaway_frame).empty());
    EXPECT_EQ(codec_.open_streams(), limit);
}

// The header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it: the four request fields of the
// peer take 174 bytes, a field its name, its value and 32.
struct HeaderListCase {
    std::size_t value_bytes;
    unsigned status;
};

class Http2CodecHeaderList : public Http2CodecTest, public ::testing::WithParamInterface<HeaderListCase> {};

TEST_P(Http2CodecHeaderList, LongerListsGet431WithoutTheApplication) {
    Peer peer;
    auto big = peer.submit("GET", "", {{"x-big", std::string(GetParam().value_bytes, 'a')}});
    auto next = peer.submit("GET");
    exchange(peer);
    EXPECT_EQ(peer.response(big).status, GetParam().status);
    EXPECT_EQ(peer.response(next).status, 200u);
    EXPECT_EQ(seen_.size(), GetParam().status == 431 ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Http2CodecHeaderList,
                         ::testing::Values(HeaderListCase{limits::header_block_bytes - 174 - 37, 200},
                                           HeaderListCase{limits::header_block_bytes - 174 - 37 + 1, 431},
                                           HeaderListCase{2 * limits::header_block_bytes, 431}));

TEST_F(Http2CodecTest, OversizedHeaderListIsAnsweredBeforeItsBodyEnds) {
    send(client_start());
    // Past the list limit, within one frame.
    auto frames = send(request_headers(1, "POST", false, {{"x-big", std::string(16300, 'a')}}));
    ASSERT_EQ(of_type(frames, headers_frame).size(), 1u);
    // What the stream still sends is dropped, and its window comes back.
    send(frame(data_frame, 0, 1, std::string(1000, 'x')));
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
    EXPECT_TRUE(seen_.empty());
}

// (resets sent, time between two of them, whether the connection ends)
struct ResetCase {
    const char* name;
    int resets;
    std::chrono::milliseconds interval;
    bool goaway;
};

class Http2CodecResets : public Http2CodecTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Http2CodecResets, FloodEndsInEnhanceYourCalm) {
    const auto& c = GetParam();
    send(client_start());
    std::vector<Frame> frames;
    bool fed = true;
    for (int i = 0; i < c.resets && fed; ++i) {
        const auto stream = static_cast<std::uint32_t>(2 * i + 1);
        now_ += c.interval;
        fed = codec_.feed(request_headers(stream, "POST", false) + rst_stream(stream, NGHTTP2_CANCEL));
        auto more = parse_frames(drained());
        frames.insert(frames.end(), more.begin(), more.end());
    }
    auto goaways = of_type(frames, goaway_frame);
    if (c.goaway) {
        ASSERT_EQ(goaways.size(), 1u);
        EXPECT_EQ(goaways[0].error_code(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
        EXPECT_TRUE(codec_.stopped());
        EXPECT_FALSE(fed);
    } else {
        EXPECT_TRUE(goaways.empty());
        EXPECT_FALSE(codec_.stopped());
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Http2CodecResets,
                         ::testing::Values(ResetCase{"burst_allowed", 200, 0ms, false},
                                           ResetCase{"one_past_the_burst", 201, 0ms, true},
                                           ResetCase{"steady_below_the_rate", 1000, 31ms, false},
                                           ResetCase{"steady_above_the_rate", 1000, 10ms, true}),
                         [](const auto& info) { return info.param.name; });

// Bytes after the preface that break the protocol, and the GOAWAY code each calls for.
struct MalformedCase {
    const char* name;
    std::string bytes;
    std::uint32_t code;
};

class Http2CodecMalformed : public Http2CodecTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Http2CodecMalformed, GetsGoawayAndIsNotReadFurther) {
    auto frames = send(std::string(client_preface) + GetParam().bytes);
    auto goaways = of_type(frames, goaway_frame);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), GetParam().code);
    EXPECT_FALSE(codec_.want_read());
    EXPECT_TRUE(seen_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Http2CodecMalformed,
    ::testing::Values(
        MalformedCase{"http1_text", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", NGHTTP2_PROTOCOL_ERROR},
        MalformedCase{"no_settings_first", request_headers(1, "GET", true), NGHTTP2_PROTOCOL_ERROR},
        MalformedCase{"data_on_stream_zero", settings() + frame(data_frame, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR},
        MalformedCase{"even_stream_id", settings() + request_headers(2, "GET", true), NGHTTP2_PROTOCOL_ERROR},
        MalformedCase{"zero_window_increment", settings() + window_update(0, 0), NGHTTP2_PROTOCOL_ERROR},
        MalformedCase{"settings_length", settings() + frame(settings_frame, 0, 0, "12345"), NGHTTP2_FRAME_SIZE_ERROR},
        MalformedCase{"ping_length", settings() + frame(ping_frame, 0, 0, "1234567"), NGHTTP2_FRAME_SIZE_ERROR},
        MalformedCase{"oversized_frame",
                      settings() + request_headers(1, "POST", false) + frame(data_frame, 0, 1, std::string(16385, 'x')),
                      NGHTTP2_FRAME_SIZE_ERROR},
        MalformedCase{"bad_hpack_index", settings() + frame(headers_frame, end_headers | end_stream, 1, "\xff\x7f"),
                      NGHTTP2_COMPRESSION_ERROR}),
    [](const auto& info) { return info.param.name; });

TEST_F(Http2CodecTest, BadPrefaceEndsReadingWithoutGoaway) {
    EXPECT_FALSE(codec_.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(codec_.stopped());
    std::string out;
    codec_.drain(out, unlimited);
    EXPECT_TRUE(of_type(parse_frames(out), goaway_frame).empty());
}

// Frames on a stream the client can no longer send on, and what each gets: a connection
// error with that code, or (0) nothing, the frame ignored. Where our answer may leave before
// or after the frame arrives, both orders are cases.
enum class Between { nothing, our_answer, a_pause_within_grace, a_pause_past_grace, our_reset };

struct ClosedStreamCase {
    const char* name;
    std::string first;
    Between between;
    std::string second;
    std::uint32_t code;
};

class Http2CodecClosedStreams : public Http2CodecTest, public ::testing::WithParamInterface<ClosedStreamCase> {};

TEST_P(Http2CodecClosedStreams, FramesAfterTheEndAreAnsweredByTheRules) {
    const auto& c = GetParam();
    std::vector<Frame> frames;
    switch (c.between) {
        case Between::nothing: frames = send(client_start() + c.first + c.second); break;
        case Between::our_answer:
        case Between::a_pause_within_grace:
        case Between::a_pause_past_grace:
        case Between::our_reset:
            frames = send(client_start() + c.first);
            ASSERT_TRUE(of_type(frames, goaway_frame).empty());
            if (c.between == Between::our_answer) {
                ASSERT_FALSE(of_type(frames, headers_frame).empty());
            }
            if (c.between == Between::a_pause_within_grace) now_ += limits::http2_client_reset_grace / 2;
            if (c.between == Between::a_pause_past_grace) now_ += limits::http2_client_reset_grace + 1ms;
            if (c.between == Between::our_reset) {
                now_ += limits::request_timeout;
                codec_.expire();
                ASSERT_EQ(of_type(parse_frames(drained()), rst_stream_frame).size(), 1u);
            }
            frames = send(c.second);
            break;
    }
    const auto goaways = of_type(frames, goaway_frame);
    if (c.code == 0) {
        EXPECT_TRUE(goaways.empty());
        EXPECT_TRUE(codec_.want_read());
        return;
    }
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), c.code);
    EXPECT_FALSE(codec_.want_read());
}

const std::string get1 = request_headers(1, "GET", true);
const std::string post1 = request_headers(1, "POST", false);
const std::string data1 = frame(data_frame, 0, 1, "x");
const std::string data1_end = frame(data_frame, end_stream, 1, "x");

INSTANTIATE_TEST_SUITE_P(
    Frames, Http2CodecClosedStreams,
    ::testing::Values(
        ClosedStreamCase{"headers_below_the_highest", request_headers(5, "GET", true), Between::nothing,
                         request_headers(3, "GET", true), NGHTTP2_PROTOCOL_ERROR},
        ClosedStreamCase{"headers_below_the_highest_after_its_answer", request_headers(5, "GET", true),
                         Between::our_answer, request_headers(3, "GET", true), NGHTTP2_PROTOCOL_ERROR},
        ClosedStreamCase{"headers_on_an_ended_stream_before_its_answer", get1, Between::nothing, get1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"headers_on_an_ended_stream_after_its_answer", get1, Between::our_answer, get1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_on_an_ended_stream_before_its_answer", get1, Between::nothing, data1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_on_an_ended_stream_after_its_answer", get1, Between::our_answer, data1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_after_the_body_ended_before_its_answer", post1 + data1_end, Between::nothing, data1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_after_the_body_ended_after_its_answer", post1 + data1_end, Between::our_answer, data1,
                         NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_on_a_stream_never_opened_below_the_highest", request_headers(5, "GET", true),
                         Between::nothing, frame(data_frame, 0, 3, "x"), NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_right_after_the_clients_reset", post1 + rst_stream(1, NGHTTP2_CANCEL), Between::nothing,
                         data1, 0},
        ClosedStreamCase{"data_within_the_grace_after_the_clients_reset", post1 + rst_stream(1, NGHTTP2_CANCEL),
                         Between::a_pause_within_grace, data1, 0},
        ClosedStreamCase{"data_past_the_grace_after_the_clients_reset", post1 + rst_stream(1, NGHTTP2_CANCEL),
                         Between::a_pause_past_grace, data1, NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"headers_past_the_grace_after_the_clients_reset", post1 + rst_stream(1, NGHTTP2_CANCEL),
                         Between::a_pause_past_grace, request_headers(1, "GET", true), NGHTTP2_STREAM_CLOSED},
        ClosedStreamCase{"data_in_flight_after_our_reset", post1, Between::our_reset, data1, 0},
        ClosedStreamCase{"trailers_end_an_open_stream", post1 + data1, Between::nothing,
                         frame(headers_frame, end_headers | end_stream, 1, header_block({{"x-t", "1"}})), 0},
        ClosedStreamCase{"a_body_ends_its_open_stream", post1, Between::nothing, data1_end, 0}),
    [](const auto& info) { return info.param.name; });

// A header split across reads is judged once whole: the same bytes fed one at a time get
// the same connection error.
TEST_F(Http2CodecTest, FrameHeadersSplitAcrossReadsAreJudgedWhole) {
    const std::string bytes = client_start() + get1 + request_headers(3, "GET", true) + get1;
    for (char byte : bytes) codec_.feed(std::string_view(&byte, 1));
    serve();
    const auto goaways = of_type(parse_frames(drained()), goaway_frame);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
    // Streams 1 and 3 were both taken and answered before the offending frame.
    EXPECT_EQ(get_u32(goaways[0].payload) & 0x7fffffffu, 3u);
    EXPECT_EQ(seen_.size(), 2u);
}

// A client that starts many bodies and finishes none gets the budget and no more: the
// codec holds at most the budget, and the peer runs out of connection window.
TEST_F(Http2CodecTest, UnfinishedBodiesStopAtTheConnectionBudget) {
    Peer peer;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back(peer.submit("POST", std::string(max_request_body_bytes - 1, 'u'), {}, false));
    exchange(peer);

    EXPECT_EQ(codec_.held_body_bytes(), budget);
    EXPECT_EQ(peer.connection_window(), 0);
    EXPECT_TRUE(seen_.empty());

    // Ending the streams frees what they held and opens the window again.
    for (auto id : ids) peer.reset(id);
    exchange(peer);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
    EXPECT_EQ(codec_.open_streams(), 0u);
    EXPECT_EQ(peer.connection_window(), static_cast<std::int32_t>(budget));
}

// The window a body held comes back once the body has gone to the application, so a
// connection carries many times the budget over its life.
TEST_F(Http2CodecTest, WindowComesBackAsBodiesLeave) {
    Peer peer;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 3; ++i) ids.push_back(peer.submit("POST", std::string(max_request_body_bytes, 'p')));
        exchange(peer);
        for (auto id : ids) EXPECT_EQ(peer.response(id).status, 200u) << "round " << round;
    }
    ASSERT_EQ(seen_.size(), 12u);
    for (const auto& request : seen_) EXPECT_EQ(request.body.size(), max_request_body_bytes);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
}

// A body past the limit is dropped as it arrives: it holds nothing and its window comes back.
TEST_F(Http2CodecTest, OversizedBodyHoldsNothing) {
    Peer peer;
    auto id = peer.submit("POST", std::string(3 * max_request_body_bytes, 'o'));
    exchange(peer);
    EXPECT_EQ(peer.response(id).status, 200u);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_TRUE(seen_[0].body_too_large);
    EXPECT_TRUE(seen_[0].body.empty());
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
}

// The DATA of a body refused as too large goes back to the connection window, every frame
// of it: after a few such bodies, unfinished ones fill the window, and once they are reset
// the peer has the whole budget again. A frame kept per refused body would add up
// until the connection stalled.
TEST_F(Http2CodecTest, OversizedBodiesGiveAllTheirDataBack) {
    Peer peer;
    for (int i = 0; i < 3; ++i) {
        auto id = peer.submit("POST", std::string(max_request_body_bytes + 1 + i * 16384, 'o'));
        exchange(peer);
        ASSERT_EQ(peer.response(id).status, 200u);
    }
    ASSERT_EQ(seen_.size(), 3u);
    for (const auto& request : seen_) EXPECT_TRUE(request.body_too_large);

    std::vector<std::int32_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(peer.submit("POST", std::string(max_request_body_bytes - 1, 'u'), {}, false));
    exchange(peer);
    // (nghttp2 announces credit in steps of half the window, so some of the refused bodies'
    // credit may still be unannounced here; the resets below take it over the step.)
    EXPECT_GT(codec_.held_body_bytes(), budget / 2);
    EXPECT_EQ(peer.connection_window(), 0);

    for (auto id : ids) peer.reset(id);
    exchange(peer);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
    EXPECT_EQ(peer.connection_window(), static_cast<std::int32_t>(budget));
}

// (what the client leaves unfinished) A request must arrive whole within the request timeout.
struct DeadlineCase {
    const char* name;
    std::string after_headers;
};

class Http2CodecRequestDeadline : public Http2CodecTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(Http2CodecRequestDeadline, UnfinishedRequestIsResetAtItsDeadline) {
    send(client_start());
    send(request_headers(1, "POST", false) + GetParam().after_headers);
    EXPECT_EQ(codec_.next_deadline(), now_ + limits::request_timeout);

    now_ += limits::request_timeout - 1ms;
    codec_.expire();
    EXPECT_TRUE(of_type(parse_frames(drained()), rst_stream_frame).empty());

    now_ += 1ms;
    codec_.expire();
    auto resets = of_type(parse_frames(drained()), rst_stream_frame);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].stream, 1u);
    EXPECT_EQ(resets[0].error_code(), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(codec_.open_streams(), 0u);
    EXPECT_EQ(codec_.held_body_bytes(), 0u);
    EXPECT_FALSE(codec_.next_deadline());
    EXPECT_TRUE(seen_.empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, Http2CodecRequestDeadline,
                         ::testing::Values(DeadlineCase{"headers_only", ""},
                                           DeadlineCase{"part_of_the_body", frame(data_frame, 0, 1, "{\"js")}),
                         [](const auto& info) { return info.param.name; });

// A peer that opens no window never takes the answer: the stream, and the answer it holds,
// go at the write deadline.
TEST_F(Http2CodecTest, AnswerToAZeroWindowIsResetAtItsDeadline) {
    answer_ = text_answer(200, std::string(1000, 'r'));
    Peer peer({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    auto id = peer.submit("GET");
    exchange(peer);
    EXPECT_EQ(peer.response(id).status, 200u);
    EXPECT_FALSE(peer.response(id).closed);
    EXPECT_EQ(codec_.open_streams(), 1u);
    EXPECT_EQ(codec_.next_deadline(), now_ + limits::write_timeout);

    now_ += limits::write_timeout;
    codec_.expire();
    exchange(peer);
    EXPECT_TRUE(peer.response(id).closed);
    EXPECT_EQ(peer.response(id).close_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(codec_.open_streams(), 0u);
}

// A peer that opens no window for answers gets the answer budget's worth computed and no
// more; once it reads, the requests that waited are answered.
TEST_F(Http2CodecTest, UnreadAnswersStopAtTheAnswerBudget) {
    constexpr std::size_t answer_bytes = 100 * 1000;
    answer_ = text_answer(200, std::string(answer_bytes, 'r'));
    Peer peer({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 128; ++i) ids.push_back(peer.submit("GET"));
    exchange(peer);
    const std::size_t within_budget = limits::http2_connection_answer_budget_bytes / answer_bytes + 1;
    EXPECT_EQ(seen_.size(), within_budget);
    EXPECT_LE(codec_.held_answer_bytes(), limits::http2_connection_answer_budget_bytes + answer_bytes);
    EXPECT_TRUE(codec_.requests_waiting());

    peer.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}});
    for (int round = 0; round < 200 && seen_.size() < ids.size(); ++round) exchange(peer);
    EXPECT_EQ(seen_.size(), ids.size());
    for (auto id : ids) {
        EXPECT_EQ(peer.response(id).status, 200u);
        EXPECT_EQ(peer.response(id).body.size(), answer_bytes);
    }
    EXPECT_EQ(codec_.held_answer_bytes(), 0u);
}

// Only streams moving count as life on the connection.
struct ProgressCase {
    const char* name;
    std::string bytes;
    bool progress;
};

class Http2CodecProgress : public Http2CodecTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Http2CodecProgress, OnlyStreamFramesMoveTheIdleClock) {
    send(client_start() + request_headers(1, "POST", false));
    const auto before = codec_.last_progress();
    now_ += 10s;
    send(GetParam().bytes);
    EXPECT_EQ(codec_.last_progress(), GetParam().progress ? now_ : before);
}

INSTANTIATE_TEST_SUITE_P(Frames, Http2CodecProgress,
                         ::testing::Values(ProgressCase{"ping", frame(ping_frame, 0, 0, "12345678"), false},
                                           ProgressCase{"settings", settings(), false},
                                           ProgressCase{"window_update", window_update(0, 1000), false},
                                           ProgressCase{"data", frame(data_frame, 0, 1, "{}"), true},
                                           ProgressCase{"new_stream", request_headers(3, "GET", true), true}),
                         [](const auto& info) { return info.param.name; });

// A callback that throws must fail the session, not unwind through nghttp2's C frames.
TEST(Http2CodecFailure, ThrowingCallbackFailsTheSession) {
    bool throwing = false;
    Http2Codec codec([&throwing] {
        if (throwing) throw std::runtime_error("clock failed");
        return Clock::now();
    });
    codec.feed(client_start());
    throwing = true;
    EXPECT_FALSE(codec.feed(request_headers(1, "GET", true)));
    EXPECT_TRUE(codec.stopped());
    EXPECT_FALSE(Http2CodecTestAccess::next_request(codec));
}

// nghttp2 is not re-entrant: a call into the codec from inside one of its own callbacks
// is refused instead of reaching nghttp2.
TEST(Http2CodecFailure, ReentryFromACallbackIsRefused) {
    Http2Codec* self = nullptr;
    std::optional<bool> inner;
    Http2Codec codec([&] {
        if (self != nullptr && !inner) inner = self->feed(frame(ping_frame, 0, 0, "12345678"));
        return Clock::now();
    });
    codec.feed(client_start());
    self = &codec;
    EXPECT_TRUE(codec.feed(request_headers(1, "GET", true)));
    ASSERT_TRUE(inner);
    EXPECT_FALSE(*inner);
    auto request = Http2CodecTestAccess::next_request(codec);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.method, "GET");
}

}  // namespace
