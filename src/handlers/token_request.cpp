#include "handlers/token_request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "handlers/params.hpp"

namespace quiven {

namespace {

constexpr std::string_view struct_name = "struct CreateTokenRequest";
constexpr std::size_t required_fields = 5;
constexpr std::size_t all_fields = 7;

// Field order of the record; the array form and the missing-field check follow it.
constexpr std::array<std::string_view, all_fields> field_names{"name",      "symbol", "decimals",        "supply",
                                                               "authority", "uri",    "freeze_authority"};

using Problem = std::optional<std::string>;

std::string invalid_type(const json::Value& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& value, std::string_view expected) {
    return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

Problem read_string(const json::Value& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.as_string();
    return std::nullopt;
}

Problem read_optional_string(const json::Value& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.as_string();
    return std::nullopt;
}

// A whole number of the right JSON type but outside the target range is a wrong value,
// not a wrong type; a fraction or an integer too large to be held as one is a wrong type.
Problem read_unsigned(const json::Value& value, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
    if (!value.is_integer()) return invalid_type(value, type_name);
    std::uint64_t u = 0;
    if (!value.get_u64(u) || u > max) return invalid_value(value, type_name);
    out = u;
    return std::nullopt;
}

Problem read_field(std::size_t index, const json::Value& value, CreateTokenRequest& request) {
    std::uint64_t number = 0;
    Problem problem;
    switch (index) {
        case 0: return read_string(value, request.name);
        case 1: return read_string(value, request.symbol);
        case 2:
            problem = read_unsigned(value, UINT8_MAX, "u8", number);
            if (!problem) request.decimals = static_cast<std::uint8_t>(number);
            return problem;
        case 3: return read_unsigned(value, UINT64_MAX, "u64", request.supply);
        case 4: return read_string(value, request.authority);
        case 5: return read_optional_string(value, request.uri);
        default: return read_optional_string(value, request.freeze_authority);
    }
}

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < field_names.size(); ++i)
        if (field_names[i] == key) return i;
    return std::nullopt;
}

}  // namespace

// The order of checks is the one a streaming reader would meet the problems in. For an
// object: members in document order, each known key refused when seen before and its value
// checked as it is met; only after the last member are the absent required fields named,
// in field order. For an array: its length first (fewer than five or more than seven
// elements), then the elements in field order.
std::variant<CreateTokenRequest, std::string> read_create_token_request(const json::Value& value) {
    CreateTokenRequest request;
    if (value.is_object()) {
        std::array<bool, all_fields> seen{};
        for (const auto& [key, member] : value.as_object()) {
            auto index = field_index(key);
            if (!index) continue;
            if (seen[*index]) return "duplicate field `" + key + "`";
            seen[*index] = true;
            if (auto problem = read_field(*index, member, request)) return std::move(*problem);
        }
        for (std::size_t i = 0; i < required_fields; ++i)
            if (!seen[i]) return "missing field `" + std::string(field_names[i]) + "`";
        return request;
    }
    if (value.is_array()) {
        const json::Array& items = value.as_array();
        if (items.size() < required_fields) {
            return "invalid length " + std::to_string(items.size()) + ", expected " + std::string(struct_name) +
                   " with 7 elements";
        }
        if (items.size() > all_fields) {
            return "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array";
        }
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto problem = read_field(i, items[i], request)) return std::move(*problem);
        return request;
    }
    return invalid_type(value, struct_name);
}

}  // namespace quiven
