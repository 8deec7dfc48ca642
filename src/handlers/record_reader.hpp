#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "types/result.hpp"

namespace quiven {

// The failure of one field: the description that follows a reader's fixed prefix.
using FieldResult = Result<void, std::string>;

// One field of a record read from JSON: its key in the object form, whether it must be
// there, and how its value is stored (the value may be moved from).
template <class Record>
struct RecordField {
    std::string_view name;
    bool required;
    FieldResult (*read)(json::Value& value, Record& record);
};

// How a record is read from JSON. The required fields come first, in field order; an
// array of fewer elements than there are required fields is too short, one of more
// elements than there are fields too long.
template <class Record>
struct RecordShape {
    std::string_view type_name;  // "struct RpcRequest", named when the value is neither form
    std::string_view too_short;  // what a short array was expected to be
    std::string_view too_long;   // what a long array was expected to be
    std::span<const RecordField<Record>> fields;
};

// The descriptions shared by every record reader, in the words of serde-style readers.
std::string invalid_type(const json::Value& value, std::string_view expected);
std::string invalid_value(const json::Value& value, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

// Reads a record from a JSON object or array by its shape, naming the first problem in
// the order a streaming reader would meet it. Object: members in document order, unknown
// keys skipped, a known key refused when seen before, each value read as it is met; after
// the last member the first absent required field is named, in field order. Array: its
// length first, then the elements in field order. Anything else: a wrong type.
template <class Record>
Result<Record, std::string> read_record(json::Value& value, const RecordShape<Record>& shape) {
    Record record{};
    if (value.is_object()) {
        constexpr std::size_t max_fields = 16;
        std::array<bool, max_fields> seen{};
        for (auto& [key, member] : value.as_object()) {
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < shape.fields.size() && i < max_fields; ++i) {
                if (shape.fields[i].name == key) {
                    index = i;
                    break;
                }
            }
            if (!index) continue;
            if (seen[*index]) return tl::unexpected(duplicate_field(key));
            seen[*index] = true;
            if (auto read = shape.fields[*index].read(member, record); !read)
                return tl::unexpected(std::move(read.error()));
        }
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].required && !seen[i]) return tl::unexpected(missing_field(shape.fields[i].name));
        }
        return record;
    }
    if (value.is_array()) {
        json::Array& items = value.as_array();
        std::size_t required = 0;
        while (required < shape.fields.size() && shape.fields[required].required) ++required;
        // The length counts elements a reader left out (see json::Array); there are none
        // among the fields read.
        const std::size_t length = items.length();
        if (length < required) return tl::unexpected(invalid_length(length, shape.too_short));
        if (length > shape.fields.size()) return tl::unexpected(invalid_length(length, shape.too_long));
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (auto read = shape.fields[i].read(items[i], record); !read)
                return tl::unexpected(std::move(read.error()));
        }
        return record;
    }
    return tl::unexpected(invalid_type(value, shape.type_name));
}

}  // namespace quiven
