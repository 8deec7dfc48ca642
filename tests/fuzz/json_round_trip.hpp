#pragma once

// The writer's contract, checked on any bytes the reader accepts: what it writes reads back
// to the same value, and writing that again gives the same text (so the output is stable);
// the canonical form is canonical (making it canonical again changes nothing).
// Shared by the libFuzzer target and the corpus replay in the unit tests.
#include <cmath>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quiven::fuzz {

// Equal values, except that a non-finite double is written, and so read back, as null.
inline bool same_after_writing(const json::Value& before, const json::Value& after) {
    if (before.is_double() && !std::isfinite(before.as_double())) return after.is_null();
    if (before.is_array()) {
        if (!after.is_array() || before.as_array().size() != after.as_array().size()) return false;
        for (std::size_t i = 0; i < before.as_array().size(); ++i)
            if (!same_after_writing(before.as_array()[i], after.as_array()[i])) return false;
        return true;
    }
    if (before.is_object()) {
        if (!after.is_object() || before.as_object().size() != after.as_object().size()) return false;
        auto a = after.as_object().begin();
        for (const auto& member : before.as_object()) {
            if (member.first != a->first || !same_after_writing(member.second, a->second)) return false;
            ++a;
        }
        return true;
    }
    if (before.is_double() && after.is_double()) {
        // Bitwise, so that -0.0 must come back as -0.0.
        return std::signbit(before.as_double()) == std::signbit(after.as_double()) &&
               before.as_double() == after.as_double();
    }
    return before == after;
}

// Empty when the contract holds for `bytes` (or the reader refuses them), else what broke.
inline std::string json_round_trip_problem(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return "";

    const std::string written = json::to_string(*value);
    auto reread = json::parse(written);
    if (!reread) return "the written text does not read back: " + reread.error().description + " in " + written;
    if (!same_after_writing(*value, *reread)) return "the written text reads back to another value: " + written;
    if (json::to_string(*reread) != written) return "writing the value read back gives other text than " + written;

    const std::string canonical = json::to_string(json::canonical(std::move(*reread)));
    auto canonical_reread = json::parse(canonical);
    if (!canonical_reread) return "the canonical text does not read back: " + canonical;
    if (json::to_string(json::canonical(std::move(*canonical_reread))) != canonical)
        return "the canonical form is not stable: " + canonical;
    return "";
}

}  // namespace quiven::fuzz
