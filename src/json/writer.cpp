/*
 * Turns a value tree into compact JSON text, appending to one caller-owned string so that nested
 * values need no strings of their own. `write` visits the stored type and calls itself for
 * elements and members; numbers and strings go through the helpers, which also serve callers
 * directly. Doubles are first converted to shortest digits and then laid out again by hand,
 * because the layout wanted differs from that of the standard library.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quiven::json {

namespace {

// Merges several lambdas into one callable, so that `std::visit` picks the one whose parameter
// fits the stored type.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <class Int>
void write_integer(std::string& out, Int v) {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room and its error code is not looked at.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits in scientific form, e.g. "4.75e-06", then re-laid out.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    // For "4.75e-06" the mantissa is "4.75", the exponent -6 and the digits, without the point,
    // "475".
    auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    // `atoi` takes the sign and the leading zero that the scientific form carries: "-06" gives -6,
    // "+16" gives 16.
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (negative) out += '-';

    // Zero has to leave before the magnitude test, which would send it to exponent form. The sign
    // is already out, so negative zero becomes "-0.0".
    if (d == 0.0) {
        out += "0.0";
        return;
    }

    double magnitude = std::fabs(d);
    // 1e16 comes out as "1e16" and 0.00000475 as "4.75e-6"; a single digit gets no point.
    if (magnitude >= 1e16 || magnitude < 1e-5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        write_integer(out, exponent);
        return;
    }

    // Plain notation: the decimal point goes after digit number exponent + 1.
    int point = exponent + 1;
    int n = static_cast<int>(digits.size());
    // 0.00123 has digits "123" and exponent -3, so `point` is -2 and two zeros go between "0." and
    // the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1500 has digits "15" and `point` 4: two zeros fill up to the point, giving "1500.0".
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        // 12.5 has digits "125" and `point` 2, so it splits into "12" and "5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

std::string format_double(double d) {
    std::string out;
    write_double(out, d);
    return out;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    // Runs of ordinary bytes are copied in one piece when a byte needing an escape, or the end, is
    // reached; `start` marks where the pending run begins. Bytes from 0x80 up pass unchanged, so
    // UTF-8 text stays as it is and is not checked here.
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, start, i - start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        start = i + 1;
    }
    out.append(s, start, std::string_view::npos);
    out += '"';
}

// Recurses once per nesting level. Members are written as stored, duplicates included, so any
// sorting must be done beforehand.
void write(std::string& out, const Value& value) {
    std::visit(Overloaded{
                   [&](Null) { out += "null"; },
                   [&](bool b) { out += b ? "true" : "false"; },
                   [&](std::int64_t i) { write_integer(out, i); },
                   [&](std::uint64_t u) { write_integer(out, u); },
                   [&](double d) { write_double(out, d); },
                   [&](const std::string& s) { write_string(out, s); },
                   [&](const Array& a) {
                       out += '[';
                       bool first = true;
                       for (const auto& v : a) {
                           if (!first) out += ',';
                           first = false;
                           write(out, v);
                       }
                       out += ']';
                   },
                   [&](const Written& w) { out += w.text; },
                   [&](const Object& o) {
                       out += '{';
                       bool first = true;
                       for (const auto& [k, v] : o) {
                           if (!first) out += ',';
                           first = false;
                           write_string(out, k);
                           out += ':';
                           write(out, v);
                       }
                       out += '}';
                   },
               },
               value.storage());
}

std::string to_string(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace quiven::json
