// The fan-out client's reader against what the server really writes: its counts are only
// honest if every notification the server sends is recognised and nothing else is.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/websocket.hpp"
#include "net/websocket_frames.hpp"
#include "ws_reader.hpp"

using namespace quiven;
using bench::FrameStatus;
using bench::next_server_frame;
using bench::parse_transaction_notification;
using bench::ServerFrame;

namespace {

// The signature has to be true Base58 text, because the reader refuses a notification whose
// signature holds other characters, as the 0OIl case below shows.
TransactionRecord record_with(TransactionStatus status, std::uint64_t slot) {
    TransactionRecord record;
    record.signature = "5u1sQqr9ntCVjXqaTdgMHrSuTX3d42f94RuAUtFnGeGh2jJDqbx5r2DkvN3nupcoSmFWhY6UmZktcm3Uaj9PHH7c";
    record.status = std::move(status);
    record.slot = slot;
    return record;
}

// Each text comes from the server's own writer rather than from a literal, so a change in the
// writer's format that the reader does not follow fails here. Slots 0 and UINT64_MAX give the
// shortest and the longest run of digits.
TEST(WsReaderNotification, AcceptsEveryShapeTheServerWrites) {
    const std::vector<TransactionRecord> records = {
        record_with(StatusConfirmed{}, 0),
        record_with(StatusPending{}, 7),
        record_with(StatusFinalized{}, UINT64_MAX),
        record_with(StatusFailed{"insufficient funds"}, 12),
        // A reason the writer has to escape: quotes, a backslash, a control character, non-ASCII.
        record_with(StatusFailed{"say \"no\" \\ \x01 \xc3\xa9"}, 3),
    };
    for (const auto& record : records) {
        // The text is kept in a named string because the signature is only a view, owning no
        // characters, and is read after the parse returns.
        const std::string text = transaction_notification(record);
        std::string_view signature;
        EXPECT_TRUE(parse_transaction_notification(text, signature)) << text;
        EXPECT_EQ(signature, record.signature) << text;
    }
}

TEST(WsReaderNotification, RefusesWhatIsNotANotification) {
    const std::string good = transaction_notification(record_with(StatusConfirmed{}, 42));
    // The prefix stops just after the quote that opens the signature, so each case supplies the
    // rest. Adding abc","slot":1,"status":"Confirmed"}} would make a well-formed notification.
    const std::string prefix = R"({"jsonrpc":"2.0","method":"transactionNotification","params":{"signature":")";
    const std::string_view cases[] = {
        "", R"({"jsonrpc":"2.0","method":"slotNotification","params":{"blockhash":"x","slot":1,"txCount":0}})",
        R"({"jsonrpc":"2.0","id":1,"result":"subscribed"})",
        std::string_view(good).substr(0, good.size() - 1),  // cut short
    };
    for (std::string_view text : cases) {
        std::string_view signature;
        EXPECT_FALSE(parse_transaction_notification(text, signature)) << text;
    }
    // Each text departs from a good notification in one place, so a text that is wrongly accepted
    // points at one rule. Keep it so when adding cases: a second mistake could hide that the first
    // goes unnoticed.
    const std::string built[] = {
        good + " ",                                                    // trailing bytes
        prefix + R"(","slot":1,"status":"Confirmed"}})",               // empty signature
        prefix + R"(0OIl","slot":1,"status":"Confirmed"}})",           // not Base58
        prefix + R"(abc","slot":01,"status":"Confirmed"}})",           // slot not in shortest form
        prefix + R"(abc","slot":-1,"status":"Confirmed"}})",           // negative slot
        prefix + R"(abc","slot":,"status":"Confirmed"}})",             // no slot
        prefix + R"(abc","slot":1,"status":"Confirmed}})",             // unterminated status
        prefix + "abc\",\"slot\":1,\"status\":\"Con\x01\"}}",          // raw control character
        prefix + R"(abc","slot":1,"status":"bad \q escape"}})",        // unknown escape
        prefix + R"(abc","slot":1,"status":"\u12G4"}})",               // short \u escape
        prefix + R"(abc","slot":1,"status":{"Failed":"x"}})",          // object not closed
        prefix + R"(abc","slot":1,"status":{"Other":"x"}}})",          // not the failure shape
        prefix + R"(abc","slot":1,"status":7}})",                      // status not a string
        prefix + R"(abc","slot":1,"status":"Confirmed","extra":1}})",  // a field more
    };
    for (const std::string& text : built) {
        std::string_view signature;
        EXPECT_FALSE(parse_transaction_notification(text, signature)) << text;
    }
}

// Each length form the server uses, at both ends of its range, arriving a byte at a time.
TEST(WsReaderFrames, SplitsServerFramesOfEveryLengthForm) {
    // A payload of 125 bytes is the longest whose length fits in the second header byte. From 126
    // to 65535 the length takes two further bytes, and from 65536 it takes eight, giving headers
    // of 2, 4 and 10 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{70000}}) {
        const std::string payload(size, 'p');
        std::string bytes;
        ws_append_frame(bytes, WsOpcode::text, payload);
        // A second frame follows directly, so the reader must stop at the first frame's end and
        // not take all it is given.
        ws_append_frame(bytes, WsOpcode::ping, "next");
        // The ping takes 6 bytes, 2 of header and 4 of payload. With a payload of 126 the first
        // frame is 4 + 126 = 130 bytes, the whole is 136, and 136 - 6 gives 130 again.
        const std::size_t first = bytes.size() - 6;
        ServerFrame frame;
        std::size_t used = 0;
        // Steps of one byte up to 20 cut even the 10-byte header at every point; after that, steps
        // of 4093 keep the large payloads quick. The bound is strict, so the whole first frame is
        // never offered here.
        for (std::size_t have = 0; have < first; have += (have < 20 ? 1 : 4093)) {
            ASSERT_EQ(next_server_frame(std::string_view(bytes).substr(0, have), frame, used), FrameStatus::incomplete)
                << size << " bytes of payload, " << have << " received";
        }
        ASSERT_EQ(next_server_frame(bytes, frame, used), FrameStatus::complete) << size;
        EXPECT_EQ(used, first);
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.opcode, 1);
        EXPECT_EQ(frame.payload, payload);
        // The view is cut with the old value of used before the call stores the ping's own length
        // there.
        ASSERT_EQ(next_server_frame(std::string_view(bytes).substr(used), frame, used), FrameStatus::complete);
        EXPECT_EQ(frame.opcode, 9);
        EXPECT_EQ(frame.payload, "next");
    }
}

TEST(WsReaderFrames, RefusesFramesNoServerMaySend) {
    struct Case {
        const char* name;
        // A std::string built with an explicit length is needed because several frames hold zero
        // bytes, at which a plain C string would end.
        std::string bytes;
    };
    // The masked frame is complete, with key abcd and payload x, so its mask bit is the only
    // fault. 0xc1 is 0x81 with one reserved bit added. The 64-bit cases give the header alone:
    // 0xffff is 65535, one short of needing that form, and the last is 65536 with the top bit set.
    // They must be refused at once, not reported as incomplete while a payload is awaited.
    const Case cases[] = {
        {"masked", std::string("\x81\x81"
                               "abcdx",
                               7)},
        {"reserved bit", std::string("\xc1\x01x", 3)},
        {"16-bit length under 126", std::string("\x81\x7e\x00\x7d", 4) + std::string(125, 'x')},
        {"64-bit length under 65536", std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\xff\xff", 10)},
        {"64-bit length with the top bit", std::string("\x81\x7f\x80\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        ServerFrame frame;
        std::size_t used = 0;
        EXPECT_EQ(next_server_frame(c.bytes, frame, used), FrameStatus::fault) << c.name;
    }
}

}  // namespace
