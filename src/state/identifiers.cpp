#include "state/identifiers.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "state/base58.hpp"

namespace quiven {

namespace {

// Bytes drawn under one key before it is replaced by a fresh one from the OS.
constexpr std::uint64_t rekey_after_bytes = 1ULL << 20;

void os_random(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the kernel's random source is gone: nothing safe to fall back on
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

class ThreadRandom {
public:
    void fill(std::uint8_t* out, std::size_t n) {
        if (used_ >= rekey_after_bytes || !keyed_) rekey();
        // Each call takes a fresh nonce, so no keystream is ever reused.
        crypto_stream_chacha20_ietf(out, n, nonce_.data(), key_.data());
        sodium_increment(nonce_.data(), nonce_.size());
        used_ += n;
    }

private:
    void rekey() {
        os_random(key_.data(), key_.size());
        nonce_.fill(0);
        used_ = 0;
        keyed_ = true;
    }

    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_{};
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce_{};
    std::uint64_t used_ = 0;
    bool keyed_ = false;
};

thread_local ThreadRandom thread_random;

}  // namespace

void random_bytes(std::span<std::uint8_t> out) { thread_random.fill(out.data(), out.size()); }

namespace {

// One stream for the whole process, so the order of requests alone decides what each
// gets; which worker serves a request does not.
class SeededStream {
public:
    void key(std::uint64_t seed) {
        std::array<std::uint8_t, 8> bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
        crypto_generichash(key_.data(), key_.size(), bytes.data(), bytes.size(), nullptr, 0);
    }
    void fill(std::uint8_t* out, std::size_t n) {
        const std::lock_guard lock(mutex_);
        crypto_stream_chacha20_ietf(out, n, nonce_.data(), key_.data());
        sodium_increment(nonce_.data(), nonce_.size());
    }

private:
    std::mutex mutex_;
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_{};
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce_{};
};

SeededStream seeded_stream;
std::atomic<bool> seeded{false};

}  // namespace

void seed_identifiers(std::uint64_t seed) {
    seeded_stream.key(seed);
    seeded.store(true, std::memory_order_release);
}

bool identifiers_seeded() { return seeded.load(std::memory_order_acquire); }

void identifier_bytes(std::span<std::uint8_t> out) {
    if (identifiers_seeded()) {
        seeded_stream.fill(out.data(), out.size());
    } else {
        random_bytes(out);
    }
}

std::string generate_signature() {
    std::array<std::uint8_t, 64> bytes;
    identifier_bytes(bytes);
    return base58_encode(bytes);
}

std::string generate_address() {
    std::array<std::uint8_t, 32> bytes;
    identifier_bytes(bytes);
    return base58_encode(bytes);
}

std::string slot_blockhash(std::uint64_t slot) { return fmt::format("QUIVEN{:036}", slot); }

}  // namespace quiven
