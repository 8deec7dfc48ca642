/*
 * Validates UTF-8 in one forward pass without allocating: ASCII runs are skipped in words, and
 * other sequences are decoded to a code point that is then range-checked. The first malformed
 * sequence returns false; empty text is valid.
 */
#include "types/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quiven {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Texts are mostly ASCII: eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            std::uint64_t word;
            // Copying avoids an unaligned read, and the mask is the same for every byte, so byte
            // order does not matter.
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        // The word loop can stop exactly at the end, where reading *p would be out of bounds.
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        std::uint32_t point;
        // C0 and C1 could only start overlong forms, so two-byte sequences need no later check.
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1, point = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2, point = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3, point = c & 0x07;
        else
            return false;
        // A sequence cut off by the end is refused: E2 82 leaves 2 bytes with extra = 2.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            point = (point << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF.
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000)) return false;
        if (point >= 0xD800 && point <= 0xDFFF) return false;
        if (point > 0x10FFFF) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace quiven
