#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/limits.hpp"

namespace quiven {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes we send.
inline constexpr std::uint16_t ws_close_normal = 1000;
inline constexpr std::uint16_t ws_close_protocol_error = 1002;
inline constexpr std::uint16_t ws_close_bad_payload = 1007;
inline constexpr std::uint16_t ws_close_too_big = 1009;

// The header of one unmasked, final server frame carrying `size` payload bytes: 2, 4 or 10
// bytes long (the shortest length form, as clients require). Returns the length used.
std::size_t ws_frame_header(WsOpcode opcode, std::size_t size, std::array<char, 10>& out);

// One whole server frame, header and payload, appended to `out`.
void ws_append_frame(std::string& out, WsOpcode opcode, std::string_view payload);

// The server's side of one WebSocket connection after the handshake, without any I/O: the
// session hands it the bytes it reads; it takes the client's frames apart (unmasking,
// fragments, control frames, the size limit), answers pings and close frames the way the
// protocol requires, acknowledges "subscribe" requests, and keeps every frame it owes the
// client in `output()` until the writer takes them.
class WsServerConnection {
public:
    static constexpr std::size_t default_max_message_bytes = limits::websocket_message_bytes;
    static constexpr std::size_t default_max_output_bytes = limits::websocket_output_bytes;

    explicit WsServerConnection(std::size_t max_message_bytes = default_max_message_bytes,
                                std::size_t max_output_bytes = default_max_output_bytes)
        : max_message_bytes_(max_message_bytes), max_output_bytes_(max_output_bytes) {}

    // Takes client bytes. Once the connection is closing, further bytes are ignored.
    void receive(std::string_view bytes);

    // A close frame has been queued (the client's close answered, or a protocol fault):
    // nothing more is read, and after `output()` has been written the connection ends.
    bool closing() const { return closing_; }

    // Frames owed to the client (pongs, acknowledgements, a final close), in order.
    const std::string& output() const { return output_; }
    bool has_output() const { return !output_.empty(); }
    // Queues an empty ping, which every client answers with a pong.
    void ping() { ws_append_frame(output_, WsOpcode::ping, {}); }

    // Moves the owed frames into `into` (whose old content is discarded).
    void take_output(std::string& into);

    // Reading pauses while this much is owed: a client that keeps sending requests without
    // reading the answers pushes back on its own TCP connection instead of growing our memory.
    bool reading_paused() const { return output_.size() >= max_output_bytes_; }

    // Bytes held for an incomplete frame or message.
    std::size_t buffered_bytes() const { return partial_.size() + message_.size(); }

private:
    void fail(std::uint16_t code);
    void queue_close(std::uint16_t code);
    // Handles one complete frame whose payload is already unmasked.
    void on_frame(bool fin, WsOpcode opcode, std::string_view payload);
    void on_message(std::string_view message);

    std::size_t max_message_bytes_;
    std::size_t max_output_bytes_;
    std::string partial_;  // bytes of a frame not complete yet
    std::string message_;  // fragments of a data message not complete yet
    bool in_message_ = false;
    bool message_is_text_ = false;
    bool closing_ = false;
    std::string output_;
};

}  // namespace quiven
