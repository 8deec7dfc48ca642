#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace quiven::json {

namespace {

constexpr std::size_t max_nesting_depth = 128;

// Builds a Value from the parser's events with an explicit stack of open containers.
class Builder {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }

    bool on_array_begin(ec_t&) {
        open_.push_back(Open{Value(Array{}), std::move(key_)});
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return close(); }
    bool on_object_begin(ec_t&) {
        open_.push_back(Open{Value(Object{}), std::move(key_)});
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return close(); }

    bool on_string_part(sv s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        add(Value(std::move(text_)));
        text_.clear();
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_number_part(sv s, ec_t&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        number_.clear();
        add(Value(i));
        return true;
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        number_.clear();
        add(Value(u));
        return true;
    }
    bool on_double(double d, sv s, ec_t&) {
        // Re-read the text for a correctly rounded value.
        number_.append(s.data(), s.size());
        double exact = d;
        auto res = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (res.ec != std::errc{}) exact = d;
        number_.clear();
        add(Value(exact));
        return true;
    }
    bool on_bool(bool b, ec_t&) {
        add(Value(b));
        return true;
    }
    bool on_null(ec_t&) {
        add(Value(nullptr));
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    Value take() { return std::move(result_); }

private:
    struct Open {
        Value container;
        std::string key;  // the key under which the container goes into its parent
    };

    void add(Value v) {
        if (open_.empty()) {
            result_ = std::move(v);
            return;
        }
        auto& top = open_.back().container;
        if (top.is_array()) {
            top.as_array().push_back(std::move(v));
        } else {
            top.as_object().push_back(std::move(key_), std::move(v));
            key_.clear();
        }
    }

    bool close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        key_ = std::move(done.key);
        add(std::move(done.container));
        return true;
    }

    std::vector<Open> open_;
    std::string key_;
    std::string text_;
    std::string number_;
    Value result_;
};

std::string describe(const boost::system::error_code& ec, bool at_end) {
    namespace bj = boost::json;
    if (at_end) return "EOF while parsing a value";
    if (ec == bj::error::extra_data) return "trailing characters";
    if (ec == bj::error::too_deep) return "recursion limit exceeded";
    if (ec == bj::error::exponent_overflow) return "number out of range";
    if (ec == bj::error::invalid_escape || ec == bj::error::expected_hex_digit ||
        ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate)
        return "invalid escape";
    if (ec == bj::error::syntax) return "syntax error";
    return ec.message();
}

}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = max_nesting_depth;
    boost::json::basic_parser<Builder> parser(options);
    boost::system::error_code ec;
    std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec) {
        // The parser stops after one document; anything but white space after it is an error.
        std::size_t rest = consumed;
        while (rest < text.size() &&
               (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\n' || text[rest] == '\r'))
            ++rest;
        if (rest == text.size()) return parser.handler().take();
        ec = boost::json::error::extra_data;
        consumed = rest;
    }

    bool at_end = ec == boost::json::error::incomplete;
    // Line and column of the last byte read, counted from 1 (column 0 before any byte).
    std::size_t end = std::min(consumed, text.size());
    if (!at_end && end < text.size()) ++end;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return tl::unexpected(
        ParseError{describe(ec, at_end) + " at line " + std::to_string(line) + " column " + std::to_string(column)});
}

Value canonical(Value value) {
    if (value.is_array()) {
        for (auto& v : value.as_array()) v = canonical(std::move(v));
        return value;
    }
    if (!value.is_object()) return value;
    Object sorted;
    for (const auto& [k, v] : value.as_object()) sorted.set(k, canonical(v));  // a later duplicate replaces
    return Value(std::move(sorted));
}

}  // namespace quiven::json
