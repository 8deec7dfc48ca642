#include "state/base58.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quiven {

namespace {

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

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

namespace {

// The Base58 digit of each byte, or -1.
constexpr std::array<std::int8_t, 256> base58_digits = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < base58_alphabet.size(); ++i) {
        table[static_cast<unsigned char>(base58_alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

// The longest Base58 text of 64 bytes: 64 zero bytes are 64 "1"s, and 256^64 - 1 needs 88 digits.
constexpr std::size_t longest_signature_text = 88;

}  // namespace

std::optional<RawSignature> decode_signature(std::string_view text) {
    if (text.empty() || text.size() > longest_signature_text) return std::nullopt;
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;

    // The number, in eight 64-bit limbs, most significant first. Digits go in ten at a time
    // (58^10 < 2^64), and only the limbs already reached are multiplied, each product in
    // 128 bits: loading a large state file is mostly this. The value only grows, so the one
    // check of the final carry catches every text above 64 bytes.
    std::array<std::uint64_t, 8> limbs{};
    std::size_t reached = 0;  // limbs at the least significant end that may be nonzero
    for (std::size_t i = ones; i < text.size();) {
        std::uint64_t chunk = 0;
        std::uint64_t scale = 1;
        for (const std::size_t end = std::min(text.size(), i + 10); i < end; ++i) {
            const int digit = base58_digits[static_cast<unsigned char>(text[i])];
            if (digit < 0) return std::nullopt;
            chunk = chunk * 58 + static_cast<std::uint64_t>(digit);
            scale *= 58;
        }
        std::uint64_t carry = chunk;
        std::size_t l = limbs.size();
        for (std::size_t k = 0; k < reached; ++k) {
            --l;
            const unsigned __int128 x = static_cast<unsigned __int128>(limbs[l]) * scale + carry;
            limbs[l] = static_cast<std::uint64_t>(x);
            carry = static_cast<std::uint64_t>(x >> 64);
        }
        if (carry != 0) {                                      // below 58^10: one limb more at most
            if (reached == limbs.size()) return std::nullopt;  // more than 64 bytes
            limbs[--l] = carry;
            ++reached;
        }
    }
    RawSignature bytes;
    for (std::size_t l = 0; l < limbs.size(); ++l) {
        for (std::size_t b = 0; b < 8; ++b) bytes[l * 8 + b] = static_cast<std::uint8_t>(limbs[l] >> (56 - 8 * b));
    }
    // The encoder writes one "1" per leading zero byte and no other leading "1": the text
    // is that form only when the count of leading zero bytes is the count of "1"s.
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    if (zeros != ones) return std::nullopt;
    return bytes;
}

}  // namespace quiven
