#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace quiven {

class LedgerState;

// What any method reads of its params, for json::parse_request to keep (the rest of a
// body is checked, then let go): positions 0 to 3 (swap and transferToken read the
// fourth); of an array at a position, every string (getMultipleAccounts,
// getSignatureStatuses) and as many elements as createToken's record has fields; of an
// object there, the members of that record. A method that reads more widens this first.
const json::ParamsReach& params_reach();

// Positional parameters by the shared rules: only an array is a parameter list; a text
// position needs a JSON string, a whole-number position a JSON integer from 0 to 2^64-1,
// an array position a JSON array. Anything else counts as absent.
class Params {
public:
    explicit Params(const json::Value& params) : list_(params.is_array() ? &params.as_array() : nullptr) {}

    bool is_list() const { return list_ != nullptr; }
    std::size_t size() const { return list_ ? list_->length() : 0; }

    // The raw element, or nullptr when absent. Read by parse_request, params keep only the
    // positions of params_reach().
    const json::Value* at(std::size_t i) const;
    const std::string* text(std::size_t i) const;
    std::optional<std::uint64_t> whole(std::size_t i) const;
    const json::Array* array(std::size_t i) const;

    std::string text_or(std::size_t i, std::string_view fallback) const;
    std::uint64_t whole_or(std::size_t i, std::uint64_t fallback) const;

private:
    const json::Array* list_;
};

// {"context":{"slot":slot},"value":value}. A method that has already read the slot for
// its value passes that slot, so that the wrapper and the value describe the same one.
json::Value context_wrapped(std::uint64_t slot, json::Value value);
// The same with the slot read now.
json::Value context_wrapped(const LedgerState& state, json::Value value);
// The same wrapper around a whole number, written straight into `out`.
void write_context_wrapped(std::string& out, std::uint64_t slot, std::uint64_t value);

// A JSON list with one entry per string of `list` (other elements give none, not even
// null), each written by `write_entry(out, text)` as it is read. A list can name half a
// million entries in a 2 MiB request: written as it goes, its answer costs about its own
// size, where a tree of entries would cost many times the request.
template <class WriteEntry>
json::Written written_list_of_strings(const json::Array& list, WriteEntry&& write_entry) {
    std::string out = "[";
    // Room for a null per string, what a list of unknown names answers.
    out.reserve(2 + 5 * (list.size() + list.texts().size()));
    bool first = true;
    list.each_string([&](std::string_view text) {
        if (!first) out += ',';
        first = false;
        write_entry(out, text);
    });
    out += ']';
    return json::Written{std::move(out)};
}

// How serde-style readers name a JSON value they did not expect: `null`,
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_unexpected(const json::Value& value);

}  // namespace quiven
