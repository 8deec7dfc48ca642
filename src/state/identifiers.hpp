#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quiven {

// Base58 with the Bitcoin alphabet; each leading zero byte is written as "1".
std::string base58_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`: no allocation when `out` has the room.
void base58_append(std::string& out, std::span<const std::uint8_t> bytes);

// Fills `out` from this thread's ChaCha20 stream, keyed from getrandom and rekeyed
// periodically.
void random_bytes(std::span<std::uint8_t> out);

// Base58 of 64 random bytes.
std::string generate_signature();
// Base58 of 32 random bytes.
std::string generate_address();

// "QUIVEN" and the slot zero-padded to 36 digits.
std::string slot_blockhash(std::uint64_t slot);

}  // namespace quiven
