/*
 * Words the failures that record readers return; `rpc_endpoint` sends those of a request to the
 * client after a fixed prefix.
 */
#include "handlers/record_reader.hpp"

#include "handlers/params.hpp"

namespace quiven {

std::string invalid_type(const json::Value& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& value, std::string_view expected) {
    return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// A request array of two elements reads "invalid length 2, expected an array of 3 or 4 elements".
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace quiven
