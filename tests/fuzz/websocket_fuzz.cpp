// libFuzzer target: any bytes as client WebSocket frames, fed in pieces whose sizes the
// input picks, must leave the server's side of the connection with well-formed frames to
// send, within its memory bounds, and never crash, hang or trip a sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/websocket_frames.hpp"

namespace {

// Every frame the server owes is final, unmasked, of a known opcode, and a close comes last.
bool well_formed(std::string_view out) {
    while (!out.empty()) {
        if (out.size() < 2) return false;
        const auto b0 = static_cast<std::uint8_t>(out[0]);
        const auto b1 = static_cast<std::uint8_t>(out[1]);
        if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) return false;
        const std::uint8_t op = b0 & 0x0F;
        if (op != 1 && op != 8 && op != 9 && op != 10) return false;
        std::size_t header = 2, length = b1 & 0x7F;
        if (length == 126) {
            if (out.size() < 4) return false;
            length = (static_cast<std::uint8_t>(out[2]) << 8) | static_cast<std::uint8_t>(out[3]);
            header = 4;
        } else if (length == 127) {
            return false;  // nothing we answer comes near 64 KiB
        }
        if (out.size() < header + length) return false;
        out.remove_prefix(header + length);
        if (op == 8 && !out.empty()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte chooses the piece size, as reads of any size would split the stream.
    std::size_t piece = input.empty() ? 1 : static_cast<std::uint8_t>(input[0]) % 64 + 1;
    if (!input.empty()) input.remove_prefix(1);

    quiven::WsServerConnection connection(4096, 8192);
    while (!input.empty()) {
        if (connection.reading_paused()) {
            std::string taken;
            connection.take_output(taken);
            if (!well_formed(taken)) std::abort();
        }
        connection.receive(input.substr(0, piece));
        input.remove_prefix(std::min(piece, input.size()));
        if (connection.buffered_bytes() > 4096 + 14 + 64) std::abort();
        // Reading stops at the cap, and one piece adds at most one message's answer (an
        // echoed id may be written longer than it was read) and the pongs it holds.
        if (connection.output().size() > 8192 + 6 * 4096 + 1024) std::abort();
    }
    if (!well_formed(connection.output())) std::abort();
    return 0;
}
