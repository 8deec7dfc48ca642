/*
 * Checks the Base58 encoder and the generators built on it. Known pairs of hex and text pin the
 * encoding itself, while a decoder written here turns encoder output back into bytes, so lengths
 * and contents without a known answer can be checked too. The same decoder and alphabet then judge
 * generated signatures and addresses, and the last test fixes the text form of a slot's blockhash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/identifiers.hpp"

using namespace quiven;

namespace {

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Reads two hex digits per byte, so "3a" gives 58. Empty input gives no bytes, and an odd last
// digit is dropped by the loop bound.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Inverse of Base58 for the checks below: the bytes back from the text.
std::vector<std::uint8_t> base58_decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;  // little-endian big number
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    // Each digit multiplies the number so far by 58 and adds itself. For "5Q", '5' leaves 4 and
    // 'Q' is 23, so 4 * 58 + 23 = 255, the single byte ff.
    for (std::size_t i = ones; i < text.size(); ++i) {
        auto digit = base58_alphabet.find(text[i]);
        EXPECT_NE(digit, std::string_view::npos) << text;
        std::uint32_t carry = static_cast<std::uint32_t>(digit);
        for (auto& b : bytes) {
            carry += static_cast<std::uint32_t>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    // Leading ones add nothing to the number, so each is put back as one zero byte ahead of the
    // digits, which are reversed to big-endian.
    std::vector<std::uint8_t> out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

struct Base58Case {
    const char* hex;
    const char* text;
};

class Base58Vectors : public ::testing::TestWithParam<Base58Case> {};

}  // namespace

TEST_P(Base58Vectors, EncodesWithTheBitcoinAlphabet) {
    const auto bytes = from_hex(GetParam().hex);
    EXPECT_EQ(base58_encode(bytes), GetParam().text);
    // The prefix shows that appending keeps the text already there and encodes the same as the
    // returning form.
    std::string after_text = "sig:";
    base58_append(after_text, bytes);
    EXPECT_EQ(after_text, std::string("sig:") + GetParam().text);
}

// Includes both sides of the first carry: hex 39 is 57, the last single digit "z", and 3a is 58,
// written "21".
INSTANTIATE_TEST_SUITE_P(
    Known, Base58Vectors,
    ::testing::Values(Base58Case{"", ""}, Base58Case{"00", "1"}, Base58Case{"0000", "11"},
                      Base58Case{"00000000000000000000", "1111111111"}, Base58Case{"61", "2g"},
                      Base58Case{"626262", "a3gV"}, Base58Case{"636363", "aPEr"}, Base58Case{"39", "z"},
                      Base58Case{"3a", "21"}, Base58Case{"ff", "5Q"},
                      Base58Case{"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
                      Base58Case{"00eb15231dfceb60925886b67d065299925915aeb172c06647",
                                 "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
                      Base58Case{"516b6fcd0f", "ABnLTmg"}, Base58Case{"bf4f89001e670274dd", "3SEo3LWLoPntC"},
                      Base58Case{"572e4794", "3EFU7m"}, Base58Case{"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
                      Base58Case{"10c8511e", "Rt5zm"}, Base58Case{"00000000287fb4cd", "1111233QC4"}));

TEST(Base58, SixtyFourBytesStartingWithZeroStartWithOne) {
    std::array<std::uint8_t, 64> bytes;
    bytes.fill(0xab);
    bytes[0] = 0;
    const std::string text = base58_encode(bytes);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '1');
    // Only byte 0 is zero, so a second '1' would mean one leading zero too many.
    EXPECT_NE(text[1], '1');
    EXPECT_EQ(base58_decode(text), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Every length (so every split into 32-bit words) and every run of leading zeros reads back,
// and so do inputs longer than the encoder keeps on its stack.
TEST(Base58, RoundTripsEveryLengthAndLeadingZeroRun) {
    // A fixed seed repeats the same random fills on every run.
    std::mt19937 rng(58);
    std::vector<std::size_t> lengths(71);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {86, 87, 88, 89, 120, 257});
    for (const std::size_t length : lengths) {
        for (std::size_t zeros = 0; zeros <= std::min<std::size_t>(length, 3); ++zeros) {
            // A fill of -1 stands for random bytes; the others repeat one value through the whole
            // input.
            for (int fill : {0x00, 0x01, 0xff, -1}) {
                std::vector<std::uint8_t> bytes(length);
                for (auto& b : bytes) b = static_cast<std::uint8_t>(fill >= 0 ? fill : rng() & 0xff);
                std::fill_n(bytes.begin(), zeros, 0);
                // The byte after the run must not be zero, or the run would be longer than `zeros`
                // and the count of ones below would not match.
                if (zeros < length && bytes[zeros] == 0) bytes[zeros] = 1;
                const std::string text = base58_encode(bytes);
                // Text that is empty or all ones has no other character, so the search returns
                // npos and the minimum turns that into the text's length.
                const std::size_t ones = std::min(text.find_first_not_of('1'), text.size());
                EXPECT_EQ(ones, zeros) << text;
                EXPECT_EQ(base58_decode(text), bytes) << text;
            }
        }
    }
}

TEST(Identifiers, SignaturesAreBase58OfSixtyFourFreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string s = generate_signature();
        // 64 bytes need at most 88 Base58 digits; smaller values can take fewer.
        EXPECT_GE(s.size(), 86u) << s;
        EXPECT_LE(s.size(), 88u) << s;
        EXPECT_EQ(s.find_first_not_of(base58_alphabet), std::string::npos) << s;
        EXPECT_EQ(base58_decode(s).size(), 64u) << s;
        EXPECT_TRUE(seen.insert(s).second) << "repeated signature " << s;
    }
}

TEST(Identifiers, AddressesAreBase58OfThirtyTwoFreshBytes) {
    const std::string a = generate_address();
    const std::string b = generate_address();
    EXPECT_NE(a, b);
    for (const auto& s : {a, b}) {
        // 32 bytes need at most 44 digits, by the same reasoning as for signatures.
        EXPECT_GE(s.size(), 42u) << s;
        EXPECT_LE(s.size(), 44u) << s;
        EXPECT_EQ(s.find_first_not_of(base58_alphabet), std::string::npos) << s;
        EXPECT_EQ(base58_decode(s).size(), 32u) << s;
    }
}

// Each thread has its own generator; they must not hand out the same stream.
TEST(Identifiers, ThreadsDrawDifferentBytes) {
    std::string other;
    std::thread t([&] { other = generate_signature(); });
    // Joining first makes the other thread's write to `other` visible before it is compared.
    t.join();
    EXPECT_NE(generate_signature(), other);
}

TEST(Identifiers, SlotBlockhashIsZeroPaddedToThirtySixDigits) {
    EXPECT_EQ(slot_blockhash(0), "QUIVEN" + std::string(36, '0'));
    EXPECT_EQ(slot_blockhash(12), "QUIVEN" + std::string(34, '0') + "12");
    // The largest slot has 20 digits, so 16 zeros fill the 36 places.
    EXPECT_EQ(slot_blockhash(18446744073709551615ULL), "QUIVEN" + std::string(16, '0') + "18446744073709551615");
}
