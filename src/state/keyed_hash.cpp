/*
 * Hashes bytes with libsodium's keyed short hash under one key per process, so results differ
 * between runs and mean nothing outside this process.
 */
#include "state/keyed_hash.hpp"

#include <sodium.h>

#include <array>

#include "state/identifiers.hpp"

namespace quiven {

namespace {

const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& process_key() {
    static const auto key = [] {
        // The static is initialised once, even when several threads make the first call together.
        std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k;
        random_bytes(k);
        return k;
    }();
    return key;
}

}  // namespace

std::uint64_t keyed_hash(const void* data, std::size_t size) noexcept {
    std::uint64_t out = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&out), static_cast<const unsigned char*>(data), size,
                     process_key().data());
    return out;
}

}  // namespace quiven
