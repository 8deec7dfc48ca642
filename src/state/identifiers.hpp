#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "state/base58.hpp"

namespace quiven {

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
