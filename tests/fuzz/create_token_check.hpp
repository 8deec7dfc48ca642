#pragma once

// What the createToken record reader must do with any JSON value: accept only an object or
// an array, and refuse with one of its documented kinds of description, never an empty one.
// Shared by the libFuzzer target and the corpus replay in the unit tests.
#include <string>
#include <string_view>

#include "handlers/token_request.hpp"
#include "json/reader.hpp"

namespace quiven::fuzz {

// Empty when the reader behaves for `bytes` (or they are not JSON), else what broke.
inline std::string create_token_problem(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return "";

    auto read = read_create_token_request(*value);

    if (read) {
        if (!value->is_object() && !value->is_array()) return "accepted a value that is neither object nor array";
        return "";
    }
    for (std::string_view kind :
         {"invalid type: ", "invalid value: ", "invalid length ", "missing field `", "duplicate field `"}) {
        if (read.error().starts_with(kind)) return "";
    }
    return "refused with an undocumented description: " + read.error();
}

}  // namespace quiven::fuzz
