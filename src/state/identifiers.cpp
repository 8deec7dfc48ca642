#include "state/identifiers.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quiven {

namespace {

constexpr char base58_alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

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

void base58_append(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    const auto rest = bytes.subspan(zeros);

    // The number is kept in limbs of five Base58 digits each, least significant first,
    // and fed 32 bits at a time: a sixteenth of the divisions of a digit-by-byte loop,
    // which made up most of the cost of a transfer. limb * 2^32 + carry stays below 2^62.
    // Signatures and addresses fit the limbs on the stack; longer input takes the heap.
    constexpr std::uint64_t limb_base = 58ULL * 58 * 58 * 58 * 58;
    constexpr std::size_t stack_limbs = 24;  // 96 bytes of input
    const std::size_t most_limbs = rest.size() * 138 / 500 + 2;
    std::uint32_t on_stack[stack_limbs];
    std::vector<std::uint32_t> on_heap;
    std::uint32_t* limbs = on_stack;
    if (most_limbs > stack_limbs) {
        on_heap.resize(most_limbs);
        limbs = on_heap.data();
    }
    std::size_t used = 0;
    auto feed = [&](std::uint64_t word, unsigned bits) {
        std::uint64_t carry = word;
        for (std::size_t l = 0; l < used; ++l) {
            const std::uint64_t x = (static_cast<std::uint64_t>(limbs[l]) << bits) + carry;
            limbs[l] = static_cast<std::uint32_t>(x % limb_base);
            carry = x / limb_base;
        }
        while (carry > 0) {
            limbs[used++] = static_cast<std::uint32_t>(carry % limb_base);
            carry /= limb_base;
        }
    };
    std::size_t i = 0;
    if (const std::size_t head = rest.size() % 4; head > 0) {
        std::uint64_t word = 0;
        for (; i < head; ++i) word = (word << 8) | rest[i];
        feed(word, static_cast<unsigned>(head * 8));
    }
    for (; i < rest.size(); i += 4) {
        const std::uint64_t word = (std::uint64_t{rest[i]} << 24) | (std::uint64_t{rest[i + 1]} << 16) |
                                   (std::uint64_t{rest[i + 2]} << 8) | std::uint64_t{rest[i + 3]};
        feed(word, 32);
    }

    // Written in place at the end of `out`, which then loses the room not used: the most
    // significant limb is written without its leading zero digits.
    const std::size_t start = out.size();
    out.resize(start + zeros + used * 5);
    char* p = out.data() + start;
    std::memset(p, '1', zeros);
    p += zeros;
    for (std::size_t l = used; l-- > 0;) {
        char digits[5];
        std::uint32_t limb = limbs[l];
        for (int d = 4; d >= 0; --d) {
            digits[d] = base58_alphabet[limb % 58];
            limb /= 58;
        }
        int first = 0;
        if (l + 1 == used) {
            while (first < 4 && digits[first] == '1') ++first;
        }
        std::memcpy(p, digits + first, static_cast<std::size_t>(5 - first));
        p += 5 - first;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base58_append(out, bytes);
    return out;
}

void random_bytes(std::span<std::uint8_t> out) { thread_random.fill(out.data(), out.size()); }

std::string generate_signature() {
    std::array<std::uint8_t, 64> bytes;
    random_bytes(bytes);
    return base58_encode(bytes);
}

std::string generate_address() {
    std::array<std::uint8_t, 32> bytes;
    random_bytes(bytes);
    return base58_encode(bytes);
}

std::string slot_blockhash(std::uint64_t slot) { return fmt::format("QUIVEN{:036}", slot); }

}  // namespace quiven
