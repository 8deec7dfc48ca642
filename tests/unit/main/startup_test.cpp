/*
 * Checks three separate functions by their return values alone: telling HTTP/1 from HTTP/2 by the
 * first bytes of a connection, the text of the banner, and the format of a log line. The sniffing
 * cases are a table of byte strings. The banner tests cut the text into rows at the newlines and
 * then look at width, frame and glyphs. The log test passes in a fixed time, so its output can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/banner.hpp"
#include "main/logger.hpp"
#include "net/sniff.hpp"

using namespace quiven;

namespace {

struct SniffCase {
    std::string bytes;
    SniffResult result;
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, ComparesWithTheWholePreface) { EXPECT_EQ(sniff_protocol(GetParam().bytes), GetParam().result); }

// A proper prefix of the 24-byte preface needs more bytes, and all 24 give http2. For a mismatch
// its place decides: "PRI * HTTP/2.1" departs within the first line's text and is http1, while
// "PRI * HTTP/2.0\n" departs after it and is a bad preface.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Sniff,
    ::testing::Values(SniffCase{"", SniffResult::need_more}, SniffCase{"P", SniffResult::need_more},
                      SniffCase{"PRI * HTTP/2.0\r\n", SniffResult::need_more},
                      SniffCase{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", SniffResult::need_more},
                      SniffCase{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", SniffResult::http2},
                      SniffCase{std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "\0\0\x12\x04", SniffResult::http2},
                      // Two matching bytes are not enough to call it HTTP/2.
                      SniffCase{"PRI / HTTP/1.1\r\n\r\n", SniffResult::http1},
                      SniffCase{"PRI * HTTP/2.0\r\n\r\nSX", SniffResult::bad_http2_preface},
                      SniffCase{"PRI * HTTP/2.0\n", SniffResult::bad_http2_preface},
                      SniffCase{"PRI * HTTP/2.1\r\n", SniffResult::http1},
                      SniffCase{"POST / HTTP/1.1\r\n", SniffResult::http1}, SniffCase{"G", SniffResult::http1},
                      SniffCase{"\r\n", SniffResult::http1}));

// Terminal columns of a banner line: the three pictographs take two columns each.
std::size_t columns(std::string_view line) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        // The lead byte gives the length of a UTF-8 sequence: "║" starts with 0xE2, so it has 3
        // bytes. The text must be valid UTF-8, or the steps lose the character boundaries.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string_view glyph = line.substr(i, len);
        // "⚡" is wide but has only three bytes, as the narrow frame glyphs do, so it has to be
        // named; the length alone finds the four-byte ones.
        n += (glyph == "⚡" || len == 4) ? 2 : 1;
        i += len;
    }
    return n;
}

TEST(Banner, FramesEveryRowAt80Columns) {
    std::string_view text = banner_text();
    ASSERT_TRUE(text.ends_with("\n\n"));
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // The text ends in a newline, so one is found each time. On npos, nl + 1 would wrap to 0
        // and the loop would never end.
        ASSERT_NE(nl, std::string_view::npos);
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    // An empty row, 14 framed rows (1 to 14) and another empty row.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines.back(), "");
    EXPECT_TRUE(lines[1].starts_with("╔") && lines[1].ends_with("╗"));
    EXPECT_TRUE(lines[14].starts_with("╚") && lines[14].ends_with("╝"));
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), 80u) << "line " << i;
    // Rows 3 to 8 hold the drawn letters.
    for (std::size_t i = 3; i < 9; ++i) {
        EXPECT_TRUE(lines[i].starts_with("║   ") && lines[i].ends_with("║")) << "line " << i;
    }
}

TEST(Banner, DrawsLettersOnlyWithTheAllowedGlyphs) {
    std::string_view text = banner_text();
    std::vector<std::string_view> lines;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    // No glyph's bytes are a prefix of another's, so the order of this list does not matter.
    const std::vector<std::string_view> allowed = {"█", "╗", "╔", "╝", "╚", "═", "║", " "};
    for (std::size_t i = 3; i < 9; ++i) {
        std::string_view rest = lines[i];
        while (!rest.empty()) {
            bool matched = false;
            for (auto glyph : allowed) {
                if (rest.starts_with(glyph)) {
                    rest.remove_prefix(glyph.size());
                    matched = true;
                    break;
                }
            }
            // Also ends the while loop: without a match rest would never get shorter.
            ASSERT_TRUE(matched) << "line " << i << " has an unexpected glyph at: " << rest;
        }
    }
}

TEST(LogLine, HoldsUtcTimestampLevelAndMessage) {
    const auto time =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::microseconds(123456);
    // The level is right-aligned to five characters, hence two spaces before INFO and one before
    // ERROR.
    EXPECT_EQ(format_log_line(time, spdlog::level::info, "hello", false), "2023-11-14T22:13:20.123456Z  INFO hello\n");
    EXPECT_EQ(format_log_line(time, spdlog::level::err, "accept error: x", false),
              "2023-11-14T22:13:20.123456Z ERROR accept error: x\n");
    // The exact colour codes are left open, but none may follow the message or stand between it
    // and the space before it.
    const auto coloured = format_log_line(time, spdlog::level::info, "hello", true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("INFO"), std::string::npos);
    EXPECT_TRUE(coloured.ends_with(" hello\n"));
}

}  // namespace
