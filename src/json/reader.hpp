#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quiven::json {

struct ParseError {
    // What is wrong and where, e.g. "expected value at line 1 column 2".
    std::string description;
};

// Reads one JSON document. Object members keep document order, duplicates included,
// so that readers of typed records can refuse a key given twice.
// Returns the value, or sets `error` and returns nullopt.
std::optional<Value> parse(std::string_view text, ParseError& error);

// Sorts object keys at every level and keeps the last of duplicate keys: the form
// in which a client's value is echoed back.
Value canonical(Value value);

}  // namespace quiven::json
