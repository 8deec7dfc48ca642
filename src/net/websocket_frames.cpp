#include "net/websocket_frames.hpp"

#include "handlers/websocket.hpp"
#include "types/utf8.hpp"

namespace quiven {

namespace {

// The close codes a peer may send (RFC 6455 section 7.4): 1004-1006 and 1014-1015 are
// reserved, 1016-2999 unassigned, below 1000 unused.
bool is_valid_close_code(std::uint16_t code) {
    if (code < 1000) return false;
    if (code == 1004 || code == 1005 || code == 1006 || code == 1014 || code == 1015) return false;
    if (code >= 1016 && code <= 2999) return false;
    return true;
}

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

bool is_known(std::uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

}  // namespace

std::size_t ws_frame_header(WsOpcode opcode, std::size_t size, std::array<char, 10>& out) {
    out[0] = static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    if (size < 126) {
        out[1] = static_cast<char>(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        out[1] = static_cast<char>(126);
        out[2] = static_cast<char>(size >> 8);
        out[3] = static_cast<char>(size & 0xFF);
        return 4;
    }
    out[1] = static_cast<char>(127);
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (56 - 8 * i)) & 0xFF);
    return 10;
}

void ws_append_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
    std::array<char, 10> header;
    out.append(header.data(), ws_frame_header(opcode, payload.size(), header));
    out.append(payload);
}

void WsServerConnection::queue_close(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    ws_append_frame(output_, WsOpcode::close, std::string_view(payload, 2));
    closing_ = true;
    // Nothing more is read: what was held for incomplete frames is of no use.
    std::string().swap(partial_);
    std::string().swap(message_);
}

void WsServerConnection::fail(std::uint16_t code) { queue_close(code); }

void WsServerConnection::take_output(std::string& into) {
    into.clear();
    into.swap(output_);
}

void WsServerConnection::receive(std::string_view bytes) {
    if (closing_) return;
    // Frames are taken straight from `bytes` while whole; only an incomplete tail is copied.
    std::string_view data = bytes;
    bool from_partial = false;
    if (!partial_.empty()) {
        partial_.append(bytes);
        data = partial_;
        from_partial = true;
    }
    std::size_t used = 0;
    std::string unmasked;
    while (!closing_) {
        std::string_view rest = data.substr(used);
        if (rest.size() < 2) break;
        const auto b0 = static_cast<std::uint8_t>(rest[0]);
        const auto b1 = static_cast<std::uint8_t>(rest[1]);
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t op = b0 & 0x0F;
        const bool masked = (b1 & 0x80) != 0;
        std::uint64_t length = b1 & 0x7F;
        // No extension was negotiated, so no reserved bit may be set; client frames are
        // always masked; control frames are short and never fragmented.
        if ((b0 & 0x70) != 0 || !is_known(op) || !masked) return fail(ws_close_protocol_error);
        const auto opcode = static_cast<WsOpcode>(op);
        if (is_control(opcode) && (!fin || length > 125)) return fail(ws_close_protocol_error);
        std::size_t header = 2;
        if (length == 126) {
            if (rest.size() < 4) break;
            length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest[2])) << 8) |
                     static_cast<std::uint8_t>(rest[3]);
            if (length < 126) return fail(ws_close_protocol_error);  // not the shortest form
            header = 4;
        } else if (length == 127) {
            if (rest.size() < 10) break;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[2 + i]);
            if ((length >> 63) != 0 || length <= 0xFFFF) return fail(ws_close_protocol_error);
            header = 10;
        }
        if (!is_control(opcode)) {
            // The sequence of fragments: a continuation only inside a message, a new
            // message only outside one.
            if ((opcode == WsOpcode::continuation) != in_message_) return fail(ws_close_protocol_error);
            // Refused on the header, before a byte of the payload is read or held.
            if (length > max_message_bytes_ || message_.size() + length > max_message_bytes_) {
                return fail(ws_close_too_big);
            }
        }
        if (rest.size() < header + 4 + length) break;
        const char* mask = rest.data() + header;
        std::string_view masked_payload = rest.substr(header + 4, length);
        unmasked.assign(masked_payload);
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i % 4]);
        used += header + 4 + length;
        on_frame(fin, opcode, unmasked);
    }
    if (closing_) return;
    // Keep the incomplete tail; the frame limit bounds it (a header, a mask and at most one
    // message's payload).
    if (from_partial) {
        partial_.erase(0, used);
        if (partial_.empty() && partial_.capacity() > limits::retained_buffer_bytes) std::string().swap(partial_);
    } else {
        partial_.assign(data.substr(used));
    }
}

void WsServerConnection::on_frame(bool fin, WsOpcode opcode, std::string_view payload) {
    switch (opcode) {
        case WsOpcode::ping: ws_append_frame(output_, WsOpcode::pong, payload); return;
        case WsOpcode::pong: return;
        case WsOpcode::close: {
            if (payload.empty()) return queue_close(ws_close_normal);
            if (payload.size() == 1) return fail(ws_close_protocol_error);
            const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                         static_cast<std::uint8_t>(payload[1]));
            if (!is_valid_close_code(code) || !is_valid_utf8(payload.substr(2))) return fail(ws_close_protocol_error);
            // The client's code is echoed, without its reason.
            return queue_close(code);
        }
        case WsOpcode::text:
        case WsOpcode::binary:
            in_message_ = true;
            message_is_text_ = opcode == WsOpcode::text;
            break;
        case WsOpcode::continuation: break;
    }
    if (!fin) {
        message_.append(payload);
        return;
    }
    in_message_ = false;
    if (message_.empty()) {
        on_message(payload);
    } else {
        message_.append(payload);
        std::string whole;
        whole.swap(message_);
        on_message(whole);
    }
}

void WsServerConnection::on_message(std::string_view message) {
    if (!message_is_text_) return;  // binary messages are not read
    if (!is_valid_utf8(message)) return fail(ws_close_bad_payload);
    if (auto reply = websocket_reply(message)) ws_append_frame(output_, WsOpcode::text, *reply);
}

}  // namespace quiven
