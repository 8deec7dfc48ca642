/*
 * Builds raw HTTP/2 frames as byte strings and splits received bytes back into frames. The helpers
 * for requests, resets, window updates and settings each fill a payload and pass it to frame(),
 * which puts the nine-byte header in front. parse_frames() goes the other way and yields Frame
 * values. The builders check nothing, so a test can send a bad stream id, increment or field order
 * just as it writes it.
 */
#pragma once

// Hand-built HTTP/2 frames for tests that must send what a well-behaved client would not.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiven::test {

inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
    data_frame = 0x0,
    headers_frame = 0x1,
    rst_stream_frame = 0x3,
    settings_frame = 0x4,
    ping_frame = 0x6,
    goaway_frame = 0x7,
    window_update_frame = 0x8,
};

// end_stream and ack share bit 0x1; the type of the frame decides which of the two is meant.
enum FrameFlags : std::uint8_t { end_stream = 0x1, ack = 0x1, end_headers = 0x4 };

// Network order whatever the host's order: 0x01020304 appends 01 02 03 04.
inline void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Needs at least four bytes, as the indexing is unchecked. Going through uint8_t keeps a byte of
// 0x80 or more from sign-extending over the higher bits.
inline std::uint32_t get_u32(std::string_view in) {
    return (std::uint32_t(std::uint8_t(in[0])) << 24) | (std::uint32_t(std::uint8_t(in[1])) << 16) |
           (std::uint32_t(std::uint8_t(in[2])) << 8) | std::uint32_t(std::uint8_t(in[3]));
}

// The length field has 24 bits, so a payload must stay below 16 MiB for the header to match it.
// All 32 bits of the stream are written, the reserved top bit included.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    put_u32(out, stream);
    out += payload;
    return out;
}

// An HPACK integer with an `prefix_bits` prefix whose high bits are `first`.
inline void hpack_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
    // A 7-bit prefix gives 127: values up to 126 fit in the first byte, while 127 itself already
    // needs a second one.
    const std::size_t max_prefix = (std::size_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out += static_cast<char>(first | value);
        return;
    }
    out += static_cast<char>(first | max_prefix);
    value -= max_prefix;
    // Seven bits at a time, lowest first, the top bit saying that more follow. With a 7-bit
    // prefix, 300 leaves 173 and becomes 127, 173, 1.
    while (value >= 128) {
        out += static_cast<char>((value % 128) + 128);
        value /= 128;
    }
    // Written even when nothing is left: 127 becomes 127, 0.
    out += static_cast<char>(value);
}

// A header block of literal fields without indexing and without Huffman coding.
inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out += '\0';
        hpack_integer(out, 0, 7, name.size());
        out += name;
        hpack_integer(out, 0, 7, value.size());
        out += value;
    }
    return out;
}

inline std::string request_headers(std::uint32_t stream, std::string_view method, bool end,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::string(method)}, {":path", "/"}, {":scheme", "http"}, {":authority", "test"}};
    // Extra fields follow the pseudo-headers; one that repeats a name is sent as a second field,
    // not as a replacement.
    fields.insert(fields.end(), extra.begin(), extra.end());
    return frame(headers_frame, end_headers | (end ? end_stream : 0), stream, header_block(fields));
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
    std::string payload;
    put_u32(payload, code);
    return frame(rst_stream_frame, 0, stream, payload);
}

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    put_u32(payload, increment);
    return frame(window_update_frame, 0, stream, payload);
}

inline std::string settings(std::vector<std::pair<std::uint16_t, std::uint32_t>> entries = {}) {
    std::string payload;
    for (auto [id, value] : entries) {
        payload += static_cast<char>(id >> 8);
        payload += static_cast<char>(id);
        put_u32(payload, value);
    }
    return frame(settings_frame, 0, 0, payload);
}

// What a client sends first: the preface and an empty SETTINGS frame.
inline std::string client_start() { return std::string(client_preface) + settings(); }

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;

    // The error code of a RST_STREAM or GOAWAY frame.
    std::uint32_t error_code() const {
        // GOAWAY puts the last stream id before its code, hence the offset of four. Other types
        // are read as if they were GOAWAY.
        if (type == rst_stream_frame) return get_u32(payload);
        return get_u32(std::string_view(payload).substr(4));
    }
};

inline std::vector<Frame> parse_frames(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        const std::size_t length = (std::size_t(std::uint8_t(bytes[0])) << 16) |
                                   (std::size_t(std::uint8_t(bytes[1])) << 8) | std::size_t(std::uint8_t(bytes[2]));
        // A frame cut off at the end of the input is left out of the result.
        if (bytes.size() < 9 + length) break;
        frames.push_back(Frame{std::uint8_t(bytes[3]), std::uint8_t(bytes[4]), get_u32(bytes.substr(5)) & 0x7fffffffu,
                               std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}

}  // namespace quiven::test
