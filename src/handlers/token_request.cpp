/*
 * Turns the parameter value of createToken into a typed request, driven by one table of fields.
 * Each entry pairs a key with a reader that checks one JSON value and stores it in the record;
 * read_record applies the table through `shape`. The first reader to fail supplies the error text.
 * The list of keys is derived from the same table.
 */
#include "handlers/token_request.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "handlers/record_reader.hpp"

namespace quiven {

namespace {

// The text is moved out of the value, so a value can be read only once.
FieldResult read_string(json::Value& value, std::string& out) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    out = std::move(value.as_string());
    return {};
}

// A null leaves the field without a value, whereas an empty string is kept as a given one.
FieldResult read_optional_string(json::Value& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    out = std::move(value.as_string());
    return {};
}

// A whole number of the right JSON type but outside the target range is a wrong value,
// not a wrong type; a fraction or an integer too large to be held as one is a wrong type.
Result<std::uint64_t, std::string> read_unsigned(const json::Value& value, std::uint64_t max,
                                                 std::string_view type_name) {
    if (!value.is_integer()) return tl::unexpected(invalid_type(value, type_name));
    std::uint64_t u = 0;
    // As decimals, 256 fits a u64 but exceeds the limit of 255, so it is reported as a wrong
    // value.
    if (!value.get_u64(u) || u > max) return tl::unexpected(invalid_value(value, type_name));
    return u;
}

using Field = RecordField<CreateTokenRequest>;

// Field order of the record; the array form and the missing-field check follow it.
constexpr std::array<Field, 7> fields{{
    {"name", true, [](json::Value& v, CreateTokenRequest& r) { return read_string(v, r.name); }},
    {"symbol", true, [](json::Value& v, CreateTokenRequest& r) { return read_string(v, r.symbol); }},
    {"decimals", true,
     [](json::Value& v, CreateTokenRequest& r) -> FieldResult {
         auto n = read_unsigned(v, UINT8_MAX, "u8");
         if (!n) return tl::unexpected(std::move(n.error()));
         // The cast loses nothing: read_unsigned has already refused anything above 255.
         r.decimals = static_cast<std::uint8_t>(*n);
         return {};
     }},
    {"supply", true,
     [](json::Value& v, CreateTokenRequest& r) -> FieldResult {
         // With this limit the range comparison can never refuse; get_u64 alone decides whether
         // the number fits.
         auto n = read_unsigned(v, UINT64_MAX, "u64");
         if (!n) return tl::unexpected(std::move(n.error()));
         r.supply = *n;
         return {};
     }},
    {"authority", true, [](json::Value& v, CreateTokenRequest& r) { return read_string(v, r.authority); }},
    {"uri", false, [](json::Value& v, CreateTokenRequest& r) { return read_optional_string(v, r.uri); }},
    {"freeze_authority", false,
     [](json::Value& v, CreateTokenRequest& r) { return read_optional_string(v, r.freeze_authority); }},
}};

// Computed at compile time from the table, so names and order cannot drift from it.
constexpr auto field_names = [] {
    std::array<std::string_view, fields.size()> names{};
    for (std::size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].name;
    return names;
}();

// The element count in the text is a literal; change it together with the size of `fields`.
constexpr RecordShape<CreateTokenRequest> shape{
    "struct CreateTokenRequest", "struct CreateTokenRequest with 7 elements", "fewer elements in array", fields};

}  // namespace

std::span<const std::string_view> create_token_keys() { return field_names; }

// Taken by value because the field readers move strings out of it.
Result<CreateTokenRequest, std::string> read_create_token_request(json::Value value) {
    return read_record(value, shape);
}

}  // namespace quiven
