#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/result.hpp"

namespace quiven::json {

struct ParseError {
    // What is wrong and where, e.g. "expected value at line 1 column 2".
    std::string description;
};

// Reads one JSON document. Object members keep document order, duplicates included,
// so that readers of typed records can refuse a key given twice.
// Returns the value, or what is wrong and where.
Result<Value, ParseError> parse(std::string_view text);

// Hands the storage of a value this thread no longer needs (long strings, the vectors of
// arrays and objects, a few of each) to this thread's reader, which fills it again for
// the next documents instead of allocating; `value` is left null.
void recycle(Value&& value);

// Sorts object keys at every level and keeps the last of duplicate keys: the form
// in which a client's value is echoed back.
Value canonical(Value value);

}  // namespace quiven::json
