/*
 * Feeds hand-built WebSocket client frames to WsServerConnection and compares the exact bytes it
 * queues in reply, and whether it is closing. client_frame makes the masked input; server_frame
 * and close_frame make the expected output. The case table runs each input twice, whole and byte
 * by byte, with a new connection for each run. The remaining tests cover held partial frames, the
 * pause when too much output is owed, header bytes against literals, and UTF-8 validation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/websocket_frames.hpp"
#include "types/utf8.hpp"

using namespace quiven;

namespace {

// A client frame: masked with a fixed key, the length in its shortest form unless `length_form` forces one.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, int length_form = 0) {
    // The key travels inside the frame and the receiver unmasks with it, so a fixed one serves
    // every case.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out(1, static_cast<char>(first_byte));
    const std::size_t n = payload.size();
    // 125 bytes fit the 7-bit form, 126 to 65535 take the 16-bit form, and 65536 up the 64-bit
    // one. Forcing a longer form than needed builds the frames that must be refused.
    if (length_form == 0) length_form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
    if (length_form == 7) {
        // The high bit says the frame is masked. The low seven bits hold the length up to 125,
        // which leaves 126 and 127 to announce a longer length field.
        out += static_cast<char>(0x80 | n);
    } else if (length_form == 16) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        // Most significant byte first: a length of 300 becomes six zero bytes, then 0x01 and 0x2C.
        for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    out.append(key, 4);
    // The key position starts at zero in every frame, also in the later fragments of one message.
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// 0x81 is the final-fragment bit 0x80 plus opcode 1 for text. In the table, 0x01 opens a
// fragmented text and 0x80 ends it.
std::string text(std::string_view payload) { return client_frame(0x81, payload); }

std::string server_frame(WsOpcode opcode, std::string_view payload) {
    std::string out;
    ws_append_frame(out, opcode, payload);
    return out;
}

// The code goes high byte first, so 1000 (0x03E8) is sent as 0x03 0xE8. No reason text follows it.
std::string close_frame(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return server_frame(WsOpcode::close, std::string_view(payload, 2));
}

const std::string subscribe = R"({"jsonrpc":"2.0","id":7,"method":"subscribe"})";
// The request's id comes back in the reply. Outputs are compared byte for byte, so the key order
// here is part of what is expected.
const std::string ack = R"({"id":7,"jsonrpc":"2.0","result":"subscribed"})";

// An input stream with all the bytes it must produce. An empty output means the connection stays
// silent, and closing is the state expected after the last byte.
struct FrameCase {
    const char* name;
    std::string input;
    std::string output;
    bool closing;
};

std::vector<FrameCase> frame_cases() {
    const std::string half_a = subscribe.substr(0, 10), half_b = subscribe.substr(10);
    // The size cases rest on a 64 KiB message limit. 65537 bytes need a 14-byte header, so a cut
    // at 20 leaves only 6 payload bytes and the refusal must come from the announced length.
    // Fragments add up: 40000 + 30000 = 70000 is over the limit, and 8 bytes of the second frame
    // are just its header. Close bytes 0x0F 0xA0 are 4000; 0x03 0xED is 1005, which may not be
    // sent in a frame.
    return {
        {"SubscribeIsAcknowledged", text(subscribe), server_frame(WsOpcode::text, ack), false},
        {"TwoRequestsInOneRead", text(subscribe) + text(subscribe),
         server_frame(WsOpcode::text, ack) + server_frame(WsOpcode::text, ack), false},
        {"OtherTextIsIgnored", text("hello"), "", false},
        {"BinarySubscribeIsIgnored", client_frame(0x82, subscribe), "", false},
        {"FragmentedSubscribe", client_frame(0x01, half_a) + client_frame(0x80, half_b),
         server_frame(WsOpcode::text, ack), false},
        {"PingInsideFragmentsIsAnsweredFirst",
         client_frame(0x01, half_a) + client_frame(0x89, "p") + client_frame(0x80, half_b),
         server_frame(WsOpcode::pong, "p") + server_frame(WsOpcode::text, ack), false},
        {"PingGetsPongWithItsPayload", client_frame(0x89, "are you there"),
         server_frame(WsOpcode::pong, "are you there"), false},
        {"PongIsIgnored", client_frame(0x8A, "x"), "", false},
        {"SixteenBitLength", text(std::string(200, ' ') + subscribe), server_frame(WsOpcode::text, ack), false},
        {"CloseWithoutCodeIsAnsweredNormal", client_frame(0x88, ""), close_frame(1000), true},
        {"CloseCodeIsEchoedWithoutReason", client_frame(0x88, std::string("\x0f\xa0", 2) + "bye"), close_frame(4000),
         true},
        {"NothingAfterCloseIsRead", client_frame(0x88, "") + text(subscribe), close_frame(1000), true},
        {"CloseWithOneByte", client_frame(0x88, "x"), close_frame(1002), true},
        {"CloseWithReservedCode", client_frame(0x88, std::string("\x03\xed", 2)), close_frame(1002), true},
        {"UnmaskedFrame", std::string("\x81\x02hi", 4), close_frame(1002), true},
        {"ReservedBitSet", client_frame(0xC1, "x"), close_frame(1002), true},
        {"UnknownOpcode", client_frame(0x83, "x"), close_frame(1002), true},
        {"FragmentedPing", client_frame(0x09, "x"), close_frame(1002), true},
        {"LongPing", client_frame(0x89, std::string(126, 'p')), close_frame(1002), true},
        {"ContinuationWithoutStart", client_frame(0x80, "x"), close_frame(1002), true},
        {"NewMessageInsideFragments", client_frame(0x01, "x") + text("y"), close_frame(1002), true},
        {"LengthNotInShortestForm", client_frame(0x81, "x", 16), close_frame(1002), true},
        {"SixtyFourBitLengthForSmallFrame", client_frame(0x81, std::string(300, 'x'), 64), close_frame(1002), true},
        {"TextNotUtf8", text("\xc3\x28"), close_frame(1007), true},
        {"SurrogateInText", text("\xed\xa0\x80"), close_frame(1007), true},
        {"MessageOverLimitRefusedOnHeader", client_frame(0x81, std::string(64 * 1024 + 1, 'x')).substr(0, 20),
         close_frame(1009), true},
        {"FragmentsOverLimit",
         client_frame(0x01, std::string(40000, 'x')) + client_frame(0x80, std::string(30000, 'x')).substr(0, 8),
         close_frame(1009), true},
        {"MessageAtLimitIsRead", text(std::string(64 * 1024, ' ')), "", false},
    };
}

class WsServerFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WsServerFrames, AnswersWholeInputAndByteByByte) {
    const auto& c = GetParam();
    WsServerConnection whole;
    whole.receive(c.input);
    EXPECT_EQ(whole.output(), c.output);
    EXPECT_EQ(whole.closing(), c.closing);

    // The same bytes one at a time: frames split anywhere give the same answer.
    WsServerConnection bytewise;
    for (char b : c.input) bytewise.receive(std::string_view(&b, 1));
    EXPECT_EQ(bytewise.output(), c.output);
    EXPECT_EQ(bytewise.closing(), c.closing);
}

// GoogleTest builds the test names from these, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WsServerFrames, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsServerConnection, IncompleteFrameIsHeldUntilItCompletes) {
    WsServerConnection connection;
    const std::string frame = text(subscribe);
    connection.receive(std::string_view(frame).substr(0, frame.size() - 1));
    EXPECT_EQ(connection.output(), "");
    // The count covers the whole frame held so far, header and key included, not just its payload.
    EXPECT_EQ(connection.buffered_bytes(), frame.size() - 1);
    connection.receive(std::string_view(frame).substr(frame.size() - 1));
    EXPECT_EQ(connection.output(), server_frame(WsOpcode::text, ack));
    EXPECT_EQ(connection.buffered_bytes(), 0u);
}

// Acknowledgements are capped by the bytes they hold, not by their number: large ids pause
// reading after about the cap, and taking the output resumes it.
TEST(WsServerConnection, ReadingPausesWhenOwedBytesReachTheCap) {
    const std::size_t cap = 1024 * 1024;
    WsServerConnection connection(64 * 1024, cap);
    // The quotes are part of the value, as it is pasted into the JSON as a string. At 60 KiB the
    // request stays under the message limit, yet each acknowledgement repeats the id, so about 18
    // of them reach the 1 MiB cap.
    const std::string big_id = "\"" + std::string(60 * 1024, 'i') + "\"";
    const std::string request = text(R"({"jsonrpc":"2.0","method":"subscribe","id":)" + big_id + "}");
    std::size_t sent = 0;
    // The bound of 100 ends the loop if reading never pauses.
    while (!connection.reading_paused() && sent < 100) {
        connection.receive(request);
        ++sent;
    }
    EXPECT_TRUE(connection.reading_paused());
    EXPECT_LT(sent, 64u);  // a count of 64 would hold about 4 MiB of these
    // The output may pass the cap by the one acknowledgement that crossed it, which is a little
    // shorter than its request.
    EXPECT_LT(connection.output().size(), cap + request.size());

    std::string taken;
    connection.take_output(taken);
    EXPECT_FALSE(connection.reading_paused());
    EXPECT_EQ(connection.output(), "");
    // Pausing must not come early, and all that was owed must be handed over.
    EXPECT_GE(taken.size(), cap);
}

struct HeaderCase {
    std::size_t size;
    std::string header;
};

// The sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536.
TEST(WsFrameHeader, UsesTheShortestLengthForm) {
    const HeaderCase cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        // Ten bytes is the longest server header: two, plus eight of length, with no masking key.
        // Only the first n are compared.
        std::array<char, 10> header;
        std::size_t n = ws_frame_header(WsOpcode::text, c.size, header);
        EXPECT_EQ(std::string(header.data(), n), c.header) << c.size;
    }
}

// Each refused input breaks one rule. 0xC0 0xAF would decode to 0x2F, which fits in one byte, and
// 0xF4 0x90 0x80 0x80 to 0x110000, one past the last code point.
TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
        {"\xc0\xaf", false},                             // overlong
        {"\xe0\x80\xaf", false},                         // overlong
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xe2\x82", false},                             // truncated
        {"\x80", false},                                 // lone continuation
    };
    for (const auto& [input, valid] : cases) EXPECT_EQ(is_valid_utf8(input), valid) << input;
}

}  // namespace
