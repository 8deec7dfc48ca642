#pragma once

#include <optional>
#include <span>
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

// What readers of a request's params may look at, for parse_request to keep.
struct ParamsReach {
    // Positions of a params array that are read.
    std::size_t positions;
    // Of an array at one of those positions, every string is read, and of the other
    // elements the first `elements`.
    std::size_t elements;
    // Of an object at one of those positions, the members with these keys, up to the
    // first key given twice.
    std::span<const std::string_view> keys;
};

// Reads a JSON-RPC request: the whole document is checked as `parse` checks it, but only
// what a reader of requests (read_rpc_request, then the methods by `reach`) looks at is
// kept, so that a body of a great many tiny values costs a few times its size, where its
// tree would cost tens of times that. Of an object document, the members "jsonrpc", "id",
// "method" and "params", up to the first of them given twice; of an array document, the
// first four elements, the others counted (Array::length). An array or object id comes as
// its canonical text (a Written value: what `write(canonical(v))` gives for the tree
// `parse` would read), written while it is read. An array params keeps its first
// `reach.positions` elements, the others counted; any other params, jsonrpc or method
// that is an array or object comes empty, since only its kind is read. At a position, an
// array keeps its first `reach.elements` elements and, past them, its strings as texts
// (Array::texts, a few bytes each where a value costs tens), the others counted; an object
// keeps the members `reach` names. Of the elements and members kept, an array or object
// comes empty.
Result<Value, ParseError> parse_request(std::string_view text, const ParamsReach& reach);

// Hands the storage of a value this thread no longer needs (long strings, the vectors of
// arrays and objects, a few of each) to this thread's reader, which fills it again for
// the next documents instead of allocating; `value` is left null.
void recycle(Value&& value);

// A reader of the plain subset of JSON, for documents of the usual shape that are worth
// reading without the general parser: strings of printable ASCII without escapes,
// integers of at most 18 digits other than -0, true, false, null, and arrays and objects
// of these nested at most `max_depth` deep, with white space wherever JSON allows it.
// Whatever it reads is exactly what `parse` gives for the same text (its storage comes
// from the same spares); on anything else it fails, and the caller reads the whole
// document with `parse`. After a failure the cursor is of no further use.
//
// It also fails past `max_values` values (each element of an array and each member's value
// counts one): a tree of many tiny values costs tens of times their text, a reader that
// keeps less (parse_request) can take those.
class PlainCursor {
public:
    static constexpr std::size_t max_depth = 8;

    explicit PlainCursor(std::string_view text, std::size_t max_values = std::size_t(-1))
        : p_(text.data()), end_(text.data() + text.size()), values_left_(max_values) {}

    // Skips white space and takes `c` when it comes next.
    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // Skips white space and reads a plain string, giving its text in place.
    bool string(std::string_view& out);
    // Skips white space and reads a plain value.
    bool value(Value& out) { return value(out, 0); }
    // Nothing but white space is left.
    bool at_end() {
        skip_space();
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool value(Value& out, std::size_t depth);
    bool number(Value& out);
    bool literal(std::string_view word);

    const char* p_;
    const char* end_;
    std::size_t values_left_;
};

// Sorts object keys at every level and keeps the last of duplicate keys: the form
// in which a client's value is echoed back.
Value canonical(Value value);

}  // namespace quiven::json
