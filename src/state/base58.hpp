#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quiven {

// Base58 with the Bitcoin alphabet; each leading zero byte is written as "1".
std::string base58_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`: no allocation when `out` has the room.
void base58_append(std::string& out, std::span<const std::uint8_t> bytes);

// A signature as the 64 bytes it stands for.
using RawSignature = std::array<std::uint8_t, 64>;

// The 64 bytes whose Base58 text is exactly `text`, or nothing when `text` is not the
// Base58 of 64 bytes written the one way base58_encode writes it.
std::optional<RawSignature> decode_signature(std::string_view text);

}  // namespace quiven
