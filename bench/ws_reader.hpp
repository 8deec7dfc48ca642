#pragma once

// The reading half of the WebSocket fan-out client, without any I/O: frames split off the
// bytes a subscriber read, and each text checked against the exact shape of a transaction
// notification, without building a JSON value per message. Header-only and Boost-free, so
// the unit tests run the very code the client runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quiven::bench {

// One frame from the server, its payload a view into the bytes given.
struct ServerFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string_view payload;
};

enum class FrameStatus { complete, incomplete, fault };

// Splits one frame off the front of `bytes`. A server frame is unmasked, has no reserved bits
// set and gives its length in the shortest form; anything else is a fault. On `complete`,
// `used` is the size of the whole frame, header included.
inline FrameStatus next_server_frame(std::string_view bytes, ServerFrame& frame, std::size_t& used) {
    if (bytes.size() < 2) return FrameStatus::incomplete;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return FrameStatus::fault;
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
        if (bytes.size() < 4) return FrameStatus::incomplete;
        length = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
        if (length < 126) return FrameStatus::fault;
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return FrameStatus::incomplete;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
        if (length <= 0xffff || (length >> 63) != 0) return FrameStatus::fault;
        header = 10;
    }
    if (bytes.size() - header < length) return FrameStatus::incomplete;
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0f;
    frame.payload = bytes.substr(header, static_cast<std::size_t>(length));
    used = header + static_cast<std::size_t>(length);
    return FrameStatus::complete;
}

namespace detail {

inline constexpr auto base58_table = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

inline bool is_base58(char c) { return base58_table[static_cast<unsigned char>(c)]; }

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips one JSON string at the front of `text` (opening quote included); false when there is none.
inline bool skip_json_string(std::string_view& text) {
    if (text.empty() || text[0] != '"') return false;
    std::size_t i = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            const char e = text[i + 1];
            if (e == 'u') {
                if (i + 6 > text.size()) return false;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    if (!is_hex(text[k])) return false;
                }
                i += 6;
                continue;
            }
            if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
            i += 2;
            continue;
        }
        ++i;
    }
    return false;
}

inline bool skip_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

}  // namespace detail

// Whether `text` is a transaction notification exactly as the server writes it:
//   {"jsonrpc":"2.0","method":"transactionNotification","params":{"signature":S,"slot":N,"status":T}}
// with S a non-empty Base58 string, N a non-negative integer in shortest form and T a JSON
// string or {"Failed":string}. On success `signature` views the characters of S.
inline bool parse_transaction_notification(std::string_view text, std::string_view& signature) {
    using namespace detail;
    if (!skip_literal(text, R"({"jsonrpc":"2.0","method":"transactionNotification","params":{"signature":")")) {
        return false;
    }
    std::size_t n = 0;
    while (n < text.size() && is_base58(text[n])) ++n;
    if (n == 0) return false;
    const std::string_view found = text.substr(0, n);
    text.remove_prefix(n);
    if (!skip_literal(text, R"(","slot":)")) return false;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 20 || (digits > 1 && text[0] == '0')) return false;
    text.remove_prefix(digits);
    if (!skip_literal(text, R"(,"status":)")) return false;
    if (skip_literal(text, R"({"Failed":)")) {
        if (!skip_json_string(text) || !skip_literal(text, "}")) return false;
    } else if (!skip_json_string(text)) {
        return false;
    }
    if (text != "}}") return false;
    signature = found;
    return true;
}

}  // namespace quiven::bench
