#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h2_test_peer.hpp"
#include "net/http2_budget.hpp"
#include "net/http2_codec.hpp"
#include "net/limits.hpp"

using namespace quiven;
using namespace quiven::test;
using namespace std::chrono_literals;

namespace {

using Clock = Http2Codec::Clock;
constexpr std::size_t reserve = limits::http2_body_reserve_bytes;
constexpr auto refused = static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM);

// One of several connections whose codecs share a budget, with its client.
struct Connection {
    Connection(Http2Budget& budget, Clock::time_point& now, std::vector<nghttp2_settings_entry> settings = {})
        : peer(std::move(settings)), codec([&now] { return now; }, &budget) {}

    // Moves bytes both ways, answering each request as the server does, until both are quiet.
    void exchange() {
        for (int round = 0; round < 1000; ++round) {
            std::string to_codec = peer.output();
            if (!to_codec.empty()) codec.feed(to_codec);
            codec.answer_ready([this](const HttpRequest&, HttpResponse& response) {
                ++answered;
                response = text_response(200, answer);
            });
            std::string to_peer;
            EXPECT_TRUE(codec.drain(to_peer, unlimited));
            if (!to_peer.empty()) peer.input(to_peer);
            if (to_codec.empty() && to_peer.empty()) return;
        }
        FAIL() << "the exchange did not settle";
    }

    std::size_t held() const { return codec.held_body_bytes() + codec.held_answer_bytes(); }

    H2Peer peer;
    Http2Codec codec;
    std::string answer = "ok";
    std::size_t answered = 0;
    std::vector<std::int32_t> streams;
};

class Http2BudgetTest : public ::testing::Test {
protected:
    // The budget the test's connections share. The fixture holds it, so that it outlives
    // the connections still open when the test body returns: each codec gives back what it
    // holds as it is destroyed.
    Http2Budget& make_budget(std::size_t limit) { return budget_.emplace(limit); }

    Connection& connect(Http2Budget& budget, std::vector<nghttp2_settings_entry> settings = {}) {
        connections_.push_back(std::make_unique<Connection>(budget, now_, std::move(settings)));
        return *connections_.back();
    }

    Clock::time_point now_ = Clock::time_point{} + 1h;
    std::optional<Http2Budget> budget_;  // declared before the connections: destroyed after them
    std::vector<std::unique_ptr<Connection>> connections_;
};

// (how what the connections hold goes away)
enum class Ending { client_resets, connections_close, deadlines_pass };

class Http2BudgetEnding : public Http2BudgetTest, public ::testing::WithParamInterface<Ending> {};

// Whatever way bodies and answers leave, the shared count follows them back to zero.
TEST_P(Http2BudgetEnding, SharedCountReturnsToZero) {
    Http2Budget& budget = make_budget(unlimited);
    std::size_t held = 0;
    for (int c = 0; c < 6; ++c) {
        // A client that opens no window for answers: they stay held.
        auto& connection = connect(budget, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
        connection.answer = std::string(10000, 'a');
        for (int i = 0; i < 3; ++i)
            connection.streams.push_back(connection.peer.submit("POST", std::string(50000, 'b'), {}, false));
        for (int i = 0; i < 2; ++i) connection.streams.push_back(connection.peer.submit("GET"));
        connection.exchange();
        EXPECT_EQ(connection.codec.held_body_bytes(), 150000u);
        EXPECT_EQ(connection.codec.held_answer_bytes(), 20000u);
        held += connection.held();
    }
    EXPECT_EQ(budget.held(), held);

    switch (GetParam()) {
        case Ending::client_resets:
            for (auto& connection : connections_) {
                for (auto id : connection->streams) connection->peer.reset(id);
                connection->exchange();
            }
            break;
        case Ending::connections_close: connections_.clear(); break;
        case Ending::deadlines_pass:
            now_ += std::max(limits::request_timeout, limits::write_timeout);
            for (auto& connection : connections_) {
                connection->codec.expire();
                connection->exchange();
            }
            break;
    }
    for (auto& connection : connections_) {
        EXPECT_EQ(connection->held(), 0u);
        EXPECT_EQ(connection->codec.open_streams(), 0u);
    }
    EXPECT_EQ(budget.held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, Http2BudgetEnding,
                         ::testing::Values(Ending::client_resets, Ending::connections_close, Ending::deadlines_pass),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Ending::client_resets: return "client_resets";
                                 case Ending::connections_close: return "connections_close";
                                 case Ending::deadlines_pass: return "deadlines_pass";
                             }
                             return "unknown";
                         });

// Many unfinished bodies on one connection take the process past its budget: that connection
// is refused further bodies and new streams, and holds about the budget and no more, while
// another connection's small requests are still answered. Once the bodies are gone, the
// window they held is back and large bodies are taken again.
TEST_F(Http2BudgetTest, PastTheBudgetHoardingIsRefusedAndANewcomerServed) {
    constexpr std::size_t limit = 256 * 1024;
    constexpr std::size_t body_bytes = 60 * 1024;
    Http2Budget& budget = make_budget(limit);
    auto& hoarder = connect(budget);
    for (int i = 0; i < 12; ++i)
        hoarder.streams.push_back(hoarder.peer.submit("POST", std::string(body_bytes, 'h'), {}, false));
    hoarder.exchange();
    // A stream is refused with what it held, or keeps its whole body; what is kept stays
    // within the frame that crossed the budget.
    std::size_t refused_streams = 0;
    for (auto id : hoarder.streams) refused_streams += hoarder.peer.response(id).close_code == refused;
    EXPECT_EQ(budget.held(), hoarder.codec.held_body_bytes());
    EXPECT_EQ(budget.held(), (12 - refused_streams) * body_bytes);
    EXPECT_LE(budget.held(), limit + 16 * 1024);
    EXPECT_GE(budget.held(), reserve);

    // A client that does not read holds an answer the size of the budget: the process is
    // past it, whatever the hoarder holds.
    auto& stalled = connect(budget, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    stalled.answer = std::string(limit, 'a');
    stalled.streams.push_back(stalled.peer.submit("GET"));
    stalled.exchange();
    ASSERT_EQ(stalled.answered, 1u);

    // A new stream with a body from the hoarder is refused before any of it is taken.
    const std::size_t before = budget.held();
    const auto late = hoarder.peer.submit("POST", std::string(1000, 'l'), {}, false);
    hoarder.exchange();
    EXPECT_EQ(hoarder.peer.response(late).close_code, refused);
    EXPECT_EQ(budget.held(), before);
    EXPECT_EQ(hoarder.answered, 0u);

    // A newcomer's requests within the reserve are answered; a larger body is refused.
    auto& newcomer = connect(budget);
    const auto small = newcomer.peer.submit("POST", std::string(2000, 's'));
    const auto within = newcomer.peer.submit("POST", std::string(reserve, 'w'));
    const auto get = newcomer.peer.submit("GET");
    const auto large = newcomer.peer.submit("POST", std::string(4 * reserve, 'g'));
    newcomer.exchange();
    for (auto id : {small, within, get}) EXPECT_EQ(newcomer.peer.response(id).status, 200u) << id;
    EXPECT_EQ(newcomer.peer.response(large).status, 0u);
    EXPECT_EQ(newcomer.peer.response(large).close_code, refused);
    EXPECT_EQ(newcomer.answered, 3u);
    EXPECT_EQ(newcomer.held(), 0u);

    for (auto* connection : {&hoarder, &stalled}) {
        for (auto id : connection->streams) connection->peer.reset(id);
        connection->exchange();
    }
    EXPECT_EQ(budget.held(), 0u);

    const auto retried = newcomer.peer.submit("POST", std::string(4 * reserve, 'g'));
    newcomer.exchange();
    EXPECT_EQ(newcomer.peer.response(retried).status, 200u);
    EXPECT_EQ(budget.held(), 0u);
}

// Answers held for a client that does not read count too: past the budget that connection
// computes no more, while another connection, holding none, is answered request after request.
TEST_F(Http2BudgetTest, PastTheBudgetEachConnectionHoldsOneAnswerAtATime) {
    constexpr std::size_t answer_bytes = 100 * 1000;
    constexpr std::size_t limit = 3 * answer_bytes;
    Http2Budget& budget = make_budget(limit);
    auto& stalled = connect(budget, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    stalled.answer = std::string(answer_bytes, 's');
    for (int i = 0; i < 20; ++i) stalled.streams.push_back(stalled.peer.submit("GET"));
    stalled.exchange();
    // Well within its own answer budget, but the process is past its own.
    EXPECT_EQ(stalled.answered, limit / answer_bytes);
    EXPECT_EQ(budget.held(), limit);
    EXPECT_TRUE(stalled.codec.requests_waiting());

    auto& reader = connect(budget);
    reader.answer = std::string(answer_bytes, 'r');
    for (int i = 0; i < 3; ++i) reader.streams.push_back(reader.peer.submit("GET"));
    reader.exchange();
    for (auto id : reader.streams) EXPECT_EQ(reader.peer.response(id).body, reader.answer);
    EXPECT_EQ(budget.held(), limit);

    stalled.peer.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}});
    stalled.exchange();
    EXPECT_EQ(stalled.answered, 20u);
    for (auto id : stalled.streams) EXPECT_EQ(stalled.peer.response(id).body, stalled.answer);
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
