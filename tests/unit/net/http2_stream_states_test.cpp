#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "net/http2_stream_states.hpp"

using namespace quiven;
using namespace std::chrono_literals;

namespace {

using States = Http2StreamStates;
constexpr auto headers = States::headers_frame;
constexpr auto data = States::data_frame;
constexpr auto rst = States::rst_stream_frame;
constexpr auto end = States::end_stream_flag;

// A client that opens, resets and skips ids for ever is remembered in a bounded space, and
// what is remembered still judges the recent streams right.
TEST(Http2StreamStates, MemoryStaysBoundedWhateverTheClientOpens) {
    States states(1s, 10s);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::uint32_t id = 1;
    for (int i = 0; i < 200000; ++i) {
        // Every other id skipped: each opened stream makes a range of its own.
        ASSERT_TRUE(states.on_frame(headers, 0, id, now).pass());
        ASSERT_TRUE(states.on_frame(rst, 0, id, now).pass());
        if (i % 3 == 0) states.on_reset_sent(id, now);
        id += 4;
        now += 1ms;
    }
    const std::size_t bound = States::max_ranges * 2 + States::max_open + 2 * 256;
    EXPECT_LE(states.remembered(), bound);

    const std::uint32_t last = id - 4;
    // The latest stream, reset just now, is within its grace; the id skipped before it was
    // never opened; one opened before it is closed.
    EXPECT_TRUE(states.on_frame(data, 0, last, now).pass());
    EXPECT_EQ(states.on_frame(headers, end, last - 2, now).connection_error, States::protocol_error);
    now += 20s;
    EXPECT_EQ(states.on_frame(data, 0, last, now).connection_error, States::stream_closed);
}

// Streams left open from the client's side are bounded too (nghttp2 ignores new streams
// after our GOAWAY, so they never close).
TEST(Http2StreamStates, OpenStreamsAreBounded) {
    States states(1s, 10s);
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    for (std::uint32_t id = 1; id < 2 * 4 * States::max_open; id += 2) states.on_frame(headers, 0, id, now);
    EXPECT_LE(states.remembered(), States::max_open + 1);
}

}  // namespace
