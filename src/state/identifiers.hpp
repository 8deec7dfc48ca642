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

// --seed: from now on the bytes of new signatures and mint addresses come from one
// ChaCha20 stream keyed by `seed`, shared by every thread, so the same requests made one
// after another get the same identifiers in every process. Called once, before serving.
// Everything else that is random (the hash tables' key) stays so.
void seed_identifiers(std::uint64_t seed);
bool identifiers_seeded();
// The bytes of a new identifier: from the seeded stream when there is one, else random.
void identifier_bytes(std::span<std::uint8_t> out);

// Base58 of 64 bytes from identifier_bytes.
std::string generate_signature();
// Base58 of 32 bytes from identifier_bytes.
std::string generate_address();

// "QUIVEN" and the slot zero-padded to 36 digits.
std::string slot_blockhash(std::uint64_t slot);

}  // namespace quiven
