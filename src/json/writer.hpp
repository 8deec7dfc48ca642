#pragma once

#include <string>

#include "json/value.hpp"

namespace quiven::json {

// Compact JSON: no spaces, members in their stored order (see Object).
void write(std::string& out, const Value& value);
std::string to_string(const Value& value);

// Shortest text that reads back to the same double; whole values keep ".0";
// exponent form (no "+", no leading zeros) from 1e16 up and below 1e-5;
// non-finite values are written as null.
void write_double(std::string& out, double d);
std::string format_double(double d);

// A JSON string literal, quotes included.
void write_string(std::string& out, std::string_view s);

}  // namespace quiven::json
