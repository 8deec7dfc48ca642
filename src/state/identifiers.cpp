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

namespace {

// Limbs of five Base58 digits (58^5 < 2^30), least significant first.
constexpr std::uint64_t limb_base = 58ULL * 58 * 58 * 58 * 58;

// Input of up to 64 bytes is read as sixteen 32-bit words; 2^512 needs 18 limbs.
constexpr std::size_t short_input_bytes = 64;
constexpr std::size_t short_words = short_input_bytes / 4;
constexpr std::size_t short_limbs = 18;

// The limbs of 2^(32 k) for each word position k, and how many of them are not zero.
struct PowerTable {
    std::uint32_t limbs[short_words][short_limbs];
    std::size_t used[short_words];
};

constexpr PowerTable power_table = [] {
    PowerTable t{};
    std::uint64_t value[short_limbs] = {1};
    for (std::size_t k = 0; k < short_words; ++k) {
        for (std::size_t j = 0; j < short_limbs; ++j) {
            t.limbs[k][j] = static_cast<std::uint32_t>(value[j]);
            if (value[j] != 0) t.used[k] = j + 1;
        }
        std::uint64_t carry = 0;
        for (auto& limb : value) {
            const std::uint64_t x = (limb << 32) + carry;
            limb = x % limb_base;
            carry = x / limb_base;
        }
    }
    return t;
}();

// Each pair of Base58 digits, for the limbs' digits two at a time.
constexpr std::array<char, 58 * 58 * 2> digit_pairs = [] {
    std::array<char, 58 * 58 * 2> pairs{};
    for (std::size_t i = 0; i < 58 * 58; ++i) {
        pairs[2 * i] = base58_alphabet[i / 58];
        pairs[2 * i + 1] = base58_alphabet[i % 58];
    }
    return pairs;
}();

// The five digits of a limb, most significant first.
inline void limb_digits(std::uint32_t limb, char* out) {
    constexpr std::uint32_t pair = 58 * 58;
    const std::uint32_t low = limb % pair;
    const std::uint32_t rest = limb / pair;
    out[0] = base58_alphabet[rest / pair];
    std::memcpy(out + 1, &digit_pairs[2 * (rest % pair)], 2);
    std::memcpy(out + 3, &digit_pairs[2 * low], 2);
}

// The limbs of a number of up to 64 bytes, by sums of products with the limbs of each
// word's power of two: the products are independent of one another, where feeding words
// one by one makes every division wait for the one before. A product is below 2^62, so four
// of them and a reduced limb fit 64 bits; between groups of four words each limb is reduced
// on its own, its quotient added to the next (below 2^36 after that), and only the final
// pass carries from limb to limb. Returns the count of limbs up to the highest nonzero one.
std::size_t short_limbs_of(std::span<const std::uint8_t> rest, std::uint32_t* limbs) {
    std::uint32_t words[short_words] = {};  // least significant first
    std::size_t w = 0;
    std::size_t end = rest.size();
    for (; end >= 4; end -= 4) {
        words[w++] = (std::uint32_t{rest[end - 4]} << 24) | (std::uint32_t{rest[end - 3]} << 16) |
                     (std::uint32_t{rest[end - 2]} << 8) | std::uint32_t{rest[end - 1]};
    }
    if (end > 0) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < end; ++i) word = (word << 8) | rest[i];
        words[w++] = word;
    }
    std::uint64_t acc[short_limbs] = {};
    for (std::size_t k = 0; k < w; ++k) {
        const std::uint64_t word = words[k];
        const std::uint32_t* power = power_table.limbs[k];
        for (std::size_t j = 0; j < power_table.used[k]; ++j) acc[j] += word * power[j];
        if (k % 4 == 3 && k + 1 < w) {
            std::uint64_t quotient = 0;
            for (auto& limb : acc) {
                const std::uint64_t q = limb / limb_base;
                limb = limb % limb_base + quotient;
                quotient = q;
            }
        }
    }
    std::size_t used = 0;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < short_limbs; ++j) {
        const std::uint64_t x = acc[j] + carry;
        limbs[j] = static_cast<std::uint32_t>(x % limb_base);
        carry = x / limb_base;
        if (limbs[j] != 0) used = j + 1;
    }
    return used;
}

// The same for any length: words fed one at a time, limb * 2^32 + carry staying below 2^62.
std::size_t long_limbs_of(std::span<const std::uint8_t> rest, std::uint32_t* limbs) {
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
    return used;
}

}  // namespace

void base58_append(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    const auto rest = bytes.subspan(zeros);

    // Signatures and addresses take the short way with their limbs on the stack; longer
    // input, which only tests make, feeds its words one by one into limbs on the heap.
    std::uint32_t on_stack[short_limbs];
    std::vector<std::uint32_t> on_heap;
    std::uint32_t* limbs = on_stack;
    std::size_t used = 0;
    if (rest.size() <= short_input_bytes) {
        used = short_limbs_of(rest, limbs);
    } else {
        on_heap.resize(rest.size() * 138 / 500 + 2);
        limbs = on_heap.data();
        used = long_limbs_of(rest, limbs);
    }

    // Written in place at the end of `out`, which then loses the room not used: the most
    // significant limb is written without its leading zero digits.
    const std::size_t start = out.size();
    out.resize(start + zeros + used * 5);
    char* p = out.data() + start;
    std::memset(p, '1', zeros);
    p += zeros;
    if (used > 0) {
        char digits[5];
        limb_digits(limbs[used - 1], digits);
        int first = 0;
        while (first < 4 && digits[first] == '1') ++first;
        std::memcpy(p, digits + first, static_cast<std::size_t>(5 - first));
        p += 5 - first;
        for (std::size_t l = used - 1; l-- > 0;) {
            limb_digits(limbs[l], p);
            p += 5;
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base58_append(out, bytes);
    return out;
}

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
