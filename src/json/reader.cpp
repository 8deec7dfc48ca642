#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "json/writer.hpp"

namespace quiven::json {

namespace {

constexpr std::size_t max_nesting_depth = 128;

// Storage handed back by `recycle` for the next documents read on this thread: long
// strings and the vectors of arrays and objects, kept with their capacity. Bounded in
// count and size, so a thread keeps at most a few tens of KiB.
class Spares {
public:
    static constexpr std::size_t max_count = 16;
    static constexpr std::size_t max_string_bytes = 1024;
    static constexpr std::size_t max_elements = 64;
    // What the standard library's string holds without a heap block. Not constexpr: clang
    // does not evaluate libstdc++'s string constructor at compile time (make fuzz).
    static inline const std::size_t short_string_bytes = std::string().capacity();

    std::string string(std::string_view text) {
        // Short text fits in the string itself.
        if (text.size() <= short_string_bytes || strings_.empty() || strings_.back().capacity() < text.size()) {
            return std::string(text);
        }
        std::string s = std::move(strings_.back());
        strings_.pop_back();
        s.assign(text.data(), text.size());
        return s;
    }
    Array array(std::size_t n) { return reuse(arrays_, n); }
    std::vector<Object::Member> members(std::size_t n) { return reuse(members_, n); }

    void keep(std::string& s) {
        if (s.capacity() <= short_string_bytes || s.capacity() > max_string_bytes || strings_.size() >= max_count)
            return;
        strings_.push_back(std::move(s));
    }
    void keep(Value& value) {
        if (value.is_string()) {
            keep(value.as_string());
        } else if (value.is_array()) {
            Array& a = value.as_array();
            for (auto& v : a) keep(v);
            give_back(arrays_, a);
        } else if (value.is_object()) {
            std::vector<Object::Member> m = std::move(value.as_object()).release();
            for (auto& member : m) {
                keep(member.first);
                keep(member.second);
            }
            give_back(members_, m);
        }
    }

private:
    // A kept vector with room for n, or a new one.
    template <class Vector>
    static Vector reuse(std::vector<Vector>& kept, std::size_t n) {
        Vector v;
        if (!kept.empty() && kept.back().capacity() >= n) {
            v = std::move(kept.back());
            kept.pop_back();
        }
        v.reserve(n);
        return v;
    }
    template <class Vector>
    static void give_back(std::vector<Vector>& kept, Vector& v) {
        // A value moved away leaves an empty vector behind: nothing to keep.
        if (v.capacity() == 0 || v.capacity() > max_elements || kept.size() >= max_count) return;
        v.clear();
        kept.push_back(std::move(v));
    }

    std::vector<std::string> strings_;
    std::vector<Array> arrays_;
    std::vector<std::vector<Object::Member>> members_;
};

// Writes one array or object straight from the parser's events as the text `canonical`
// and `write` give it (object keys in byte order, the last of duplicate keys kept), with
// no tree in between: a tree of tiny arrays costs many times its text (a node, and
// for each array its own allocation), the text about its own size.
//
// Arrays and scalars are written where they come. An object's members are written in
// document order too, and noted (where its key and its text begin); most objects come
// sorted and are left as written. Of one that does not, only the order of its kept
// members is noted, and `take` writes the text again once, following those orders: each
// byte is copied once more at most, whatever the nesting. Offsets are 32-bit, which
// parse_request ensures by the size of the documents it reads this way.
class CanonicalText {
public:
    using Offset = std::uint32_t;

    bool active() const { return !frames_.empty(); }

    void open(bool object) {
        separate();
        frames_.push_back(Frame{true, true, offset(text_), offset(members_), offset(keys_), offset(orders_)});
        text_ += object ? '{' : '[';
    }
    void close_array() {
        text_ += ']';
        frames_.pop_back();
    }
    void close_object() {
        const Frame& frame = frames_.back();
        text_ += '}';
        if (!frame.sorted) note_order(frame);
        members_.resize(frame.members);
        keys_.resize(frame.keys);
        frames_.pop_back();
    }

    void key(std::string_view key) {
        Frame& frame = frames_.back();
        if (frame.sorted && frame.members != members_.size() &&
            std::string_view(keys_).substr(members_.back().key) >= key)
            frame.sorted = false;
        separate();
        // The value that follows is the member's, not an element of its own.
        frame.first = true;
        members_.push_back(Member{offset(keys_), offset(text_)});
        keys_.append(key);
        write_string(text_, key);
        text_ += ':';
    }

    void string(std::string_view s) {
        separate();
        write_string(text_, s);
    }
    // A scalar, written as `write` writes it.
    void scalar(const Value& v) {
        separate();
        write(text_, v);
    }

    // The finished text; the writer is left empty for the next one.
    std::string take() {
        std::string out;
        if (orders_.empty()) {
            out = std::move(text_);
        } else {
            // Noted as each object closed, inner ones first; by where they begin, each is
            // followed by those nested in it.
            std::sort(orders_.begin(), orders_.end(), [](const Order& a, const Order& b) { return a.begin < b.begin; });
            out.reserve(text_.size());
            write_span(out, 0, offset(text_), 0, offset(orders_));
        }
        clear();
        return out;
    }

    void clear() {
        text_.clear();
        frames_.clear();
        members_.clear();
        keys_.clear();
        orders_.clear();
        spans_.clear();
        order_.clear();
        if (text_.capacity() > retained_bytes) std::string().swap(text_);
        if (keys_.capacity() > retained_bytes) std::string().swap(keys_);
        if (members_.capacity() > retained_entries) std::vector<Member>().swap(members_);
        if (orders_.capacity() > retained_entries) std::vector<Order>().swap(orders_);
        if (spans_.capacity() > retained_entries) std::vector<Span>().swap(spans_);
        if (order_.capacity() > retained_entries) std::vector<Offset>().swap(order_);
    }

private:
    static constexpr std::size_t retained_bytes = 64 * 1024;
    static constexpr std::size_t retained_entries = 1024;

    struct Frame {
        bool first;      // nothing written in it yet (for an object: in the current member)
        bool sorted;     // its keys so far ascend strictly
        Offset begin;    // where it begins in text_
        Offset members;  // its first member in members_
        Offset keys;     // where its keys begin in keys_
        Offset orders;   // the orders noted before it
    };
    // A member of an open object: where its key begins in keys_ (it ends where the next
    // begins) and where its text ("key":value) begins in text_ (it ends before the comma
    // or brace that follows).
    struct Member {
        Offset key;
        Offset begin;
    };
    struct Span {
        Offset begin;
        Offset end;
    };
    // An object written out of order: its text, text_[begin, end), is to be written as its
    // kept members, spans_[spans, spans + count), joined by commas, in braces. `nested`
    // orders lie inside it.
    struct Order {
        Offset begin;
        Offset end;
        Offset spans;
        Offset count;
        Offset nested;
    };

    template <class Container>
    static Offset offset(const Container& c) {
        return static_cast<Offset>(c.size());
    }

    void separate() {
        if (frames_.empty()) return;
        Frame& frame = frames_.back();
        if (!frame.first) text_ += ',';
        frame.first = false;
    }

    // The object just closed: its members sorted by key, the last written first among
    // equal keys (the index breaks ties, so no stable sort's buffer), then the first of
    // each key kept.
    void note_order(const Frame& frame) {
        const Offset first = frame.members;
        const Offset count = offset(members_) - first;
        auto key_of = [&](Offset i) {
            const Offset key_end = i + 1 < members_.size() ? members_[i + 1].key : offset(keys_);
            return std::string_view(keys_).substr(members_[i].key, key_end - members_[i].key);
        };
        auto end_of = [&](Offset i) {
            // Before the comma that follows, or before the closing brace.
            return i + 1 < members_.size() ? members_[i + 1].begin - 1 : offset(text_) - 1;
        };
        order_.resize(count);
        for (Offset i = 0; i < count; ++i) order_[i] = first + i;
        std::sort(order_.begin(), order_.end(), [&](Offset a, Offset b) {
            const int c = key_of(a).compare(key_of(b));
            return c != 0 ? c < 0 : a > b;
        });
        Order order{frame.begin, offset(text_), offset(spans_), 0, offset(orders_) - frame.orders};
        for (Offset k = 0; k < count; ++k) {
            const Offset i = order_[k];
            if (k != 0 && key_of(order_[k - 1]) == key_of(i)) continue;
            spans_.push_back(Span{members_[i].begin, end_of(i)});
            ++order.count;
        }
        orders_.push_back(order);
    }

    // text_[begin, end) with every object written out of order in it put in order; the
    // orders that may lie in it are orders_[low, high). The recursion goes as deep as the
    // nesting.
    void write_span(std::string& out, Offset begin, Offset end, Offset low, Offset high) const {
        auto it = std::lower_bound(orders_.begin() + low, orders_.begin() + high, begin,
                                   [](const Order& o, Offset at) { return o.begin < at; });
        const auto last = orders_.begin() + high;
        Offset at = begin;
        while (it != last && it->begin < end) {
            out.append(text_, at, it->begin - at);
            out += '{';
            const Offset inner = static_cast<Offset>(it - orders_.begin()) + 1;
            for (Offset i = 0; i < it->count; ++i) {
                if (i != 0) out += ',';
                const Span& span = spans_[it->spans + i];
                write_span(out, span.begin, span.end, inner, inner + it->nested);
            }
            out += '}';
            at = it->end;
            it += 1 + it->nested;
        }
        out.append(text_, at, end - at);
    }

    std::string text_;
    std::vector<Frame> frames_;
    std::vector<Member> members_;
    std::string keys_;
    std::vector<Order> orders_;
    std::vector<Span> spans_;
    std::vector<Offset> order_;  // note_order's members, reused
};

// How a value that begins is kept, decided from the container it is in (see
// parse_request).
enum class Keep : std::uint8_t {
    tree,      // everything, as `parse` reads it
    request,   // the document of parse_request
    id,        // a request's id: an array or object as its canonical text
    kind,      // only its kind: an array or object comes empty
    params,    // an array as its first positions; an object only by its kind
    position,  // at a params position: an array or object as ParamsReach says
    text,      // in an array at a position, past the elements read: only a string, as a text
    drop,      // nothing
};

// Builds a Value from the parser's events. Values wait on one stack (keys on another)
// until their container closes; the container then takes them in one allocation of the
// exact size. The stacks live as long as the thread's parser, so reading a small
// document allocates only the storage of the value itself.
class Builder {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    Spares spares;
    // Set for parse_request: what its methods read of the params; null for `parse`.
    const ParamsReach* reach = nullptr;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }

    bool on_array_begin(ec_t&) {
        begin(false);
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        if (id_text_.active()) {
            id_text_.close_array();
            end_id();
            return true;
        }
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.kind == Frame::dropped) return true;
        if (frame.kind == Frame::empty) {
            close(frame.first, Value(Array()));
            return true;
        }
        Array a = spares.array(values_.size() - frame.first);
        for (std::size_t i = frame.first; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
        a.omit(frame.omitted);
        // Only the array at a position gathers texts, and no other is open inside it.
        if (frame.kind == Frame::position) a.set_texts(std::exchange(texts_, Texts()));
        close(frame.first, Value(std::move(a)));
        return true;
    }
    bool on_object_begin(ec_t&) {
        begin(true);
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        if (id_text_.active()) {
            id_text_.close_object();
            end_id();
            return true;
        }
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.kind == Frame::dropped) return true;
        if (frame.kind == Frame::empty) {
            close(frame.first, Value(Object()));
            return true;
        }
        const std::size_t n = values_.size() - frame.first;
        std::vector<Object::Member> m = spares.members(n);
        for (std::size_t i = 0; i < n; ++i) {
            m.push_back(Object::Member{std::move(keys_[frame.first_key + i]), std::move(values_[frame.first + i])});
        }
        keys_.resize(frame.first_key);
        close(frame.first, Value(Object(std::move(m))));
        return true;
    }

    bool on_string_part(sv s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        if (id_text_.active()) {
            id_text_.string(whole_view(s));
            text_.clear();
            return true;
        }
        const Keep keep = next();
        if (keep == Keep::drop) {
            text_.clear();
            omitted();
        } else if (keep == Keep::text) {
            texts_.push_back(whole_view(s));
            text_.clear();
        } else {
            values_.emplace_back(whole_text(s));
        }
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (id_text_.active()) {
            id_text_.key(whole_view(s));
            text_.clear();
            return true;
        }
        Frame& frame = frames_.back();
        switch (frame.kind) {
            case Frame::tree: keys_.push_back(whole_text(s)); return true;
            case Frame::request:
            case Frame::position: {
                const std::string_view key = whole_view(s);
                frame.member = member_keep(frame, key);
                if (frame.member != Keep::drop) keys_.push_back(spares.string(key));
                text_.clear();
                return true;
            }
            default: text_.clear(); return true;
        }
    }
    bool on_number_part(sv s, ec_t&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        number_.clear();
        push(Value(i));
        return true;
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        number_.clear();
        push(Value(u));
        return true;
    }
    bool on_double(double d, sv s, ec_t&) {
        // Re-read the text for a correctly rounded value.
        number_.append(s.data(), s.size());
        double exact = d;
        auto res = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (res.ec != std::errc{}) exact = d;
        number_.clear();
        push(Value(exact));
        return true;
    }
    bool on_bool(bool b, ec_t&) {
        push(Value(b));
        return true;
    }
    bool on_null(ec_t&) {
        push(Value(nullptr));
        return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    // The document, once the parser is done with it.
    Value take() {
        Value v = std::move(values_.front());
        clear();
        return v;
    }

    // Empties the stacks (after a failure they may hold a document's pieces); stacks that
    // grew large for one document are given back.
    void clear() {
        values_.clear();
        keys_.clear();
        frames_.clear();
        text_.clear();
        number_.clear();
        id_text_.clear();
        texts_ = Texts();
        if (values_.capacity() > retained_entries) Array().swap(values_);
        if (keys_.capacity() > retained_entries) std::vector<std::string>().swap(keys_);
        if (text_.capacity() > retained_text_bytes) std::string().swap(text_);
        if (number_.capacity() > retained_text_bytes) std::string().swap(number_);
    }

private:
    static constexpr std::size_t retained_entries = 1024;
    static constexpr std::size_t retained_text_bytes = 64 * 1024;

    // An open array or object. Its kept elements sit on the value stack from `first` on,
    // above a placeholder for the container itself; an object's keys sit on their own
    // stack from `first_key` on.
    struct Frame {
        enum Kind : std::uint8_t {
            tree,      // kept whole
            request,   // parse_request's document
            params,    // a params array
            position,  // an array or object at a params position
            empty,     // kept, without its elements or members
            dropped,   // not kept
        };
        Kind kind;
        bool object;
        bool repeated = false;     // an object: a kept key came twice, the members after it go
        Keep member = Keep::drop;  // an object: how the value of the key just read is kept
        std::size_t first = 0;
        std::size_t first_key = 0;
        std::size_t index = 0;    // an array: the elements begun so far
        std::size_t omitted = 0;  // an array: the elements left out
    };

    // How the value that begins now is kept; for an array, counts it as begun.
    Keep next() {
        if (frames_.empty()) return reach ? Keep::request : Keep::tree;
        Frame& frame = frames_.back();
        if (frame.object) return frame.member;
        const std::size_t i = frame.index++;
        switch (frame.kind) {
            case Frame::tree: return Keep::tree;
            case Frame::request:
                // jsonrpc, id, method, params; a longer array is refused for its length.
                return i == 1 ? Keep::id : i == 3 ? Keep::params : i < 4 ? Keep::kind : Keep::drop;
            case Frame::params: return i < reach->positions ? Keep::position : Keep::drop;
            case Frame::position: return i < reach->elements ? Keep::kind : Keep::text;
            default: return Keep::drop;
        }
    }

    // How the value of `key` is kept in a request object or an object at a position:
    // members of other keys go, and so do those after the first key given twice (a
    // record reader stops there).
    Keep member_keep(Frame& frame, std::string_view key) {
        if (frame.repeated) return Keep::drop;
        const bool is_request = frame.kind == Frame::request;
        if (is_request ? !request_key(key)
                       : std::find(reach->keys.begin(), reach->keys.end(), key) == reach->keys.end())
            return Keep::drop;
        for (std::size_t i = frame.first_key; i < keys_.size(); ++i) {
            if (keys_[i] == key) frame.repeated = true;
        }
        if (!is_request) return Keep::kind;
        return key == "id" ? Keep::id : key == "params" ? Keep::params : Keep::kind;
    }
    static bool request_key(std::string_view key) {
        return key == "jsonrpc" || key == "id" || key == "method" || key == "params";
    }

    // A value left out of an array that is kept is counted there.
    void omitted() {
        if (frames_.empty()) return;
        Frame& frame = frames_.back();
        if (!frame.object && frame.kind != Frame::empty && frame.kind != Frame::dropped) ++frame.omitted;
    }

    // An array or object begins: in the id's text, as the id's text, or on the stack.
    void begin(bool object) {
        if (id_text_.active()) {
            id_text_.open(object);
            return;
        }
        Frame::Kind kind = Frame::tree;
        switch (next()) {
            case Keep::tree: break;
            case Keep::request: kind = Frame::request; break;
            case Keep::id: id_text_.open(object); return;
            case Keep::kind: kind = Frame::empty; break;
            case Keep::params: kind = object ? Frame::empty : Frame::params; break;
            case Keep::position: kind = Frame::position; break;
            case Keep::text:
            case Keep::drop:
                omitted();
                kind = Frame::dropped;
                break;
        }
        // Nothing inside an empty or dropped container is kept.
        if (!frames_.empty() && (frames_.back().kind == Frame::empty || frames_.back().kind == Frame::dropped))
            kind = Frame::dropped;
        // The members of a tree are kept whatever their keys.
        frames_.push_back(Frame{kind, object, false, kind == Frame::tree ? Keep::tree : Keep::drop});
        if (kind == Frame::dropped) return;
        values_.emplace_back();
        frames_.back().first = values_.size();
        frames_.back().first_key = keys_.size();
    }
    // Once the id's outermost array or object has closed, its text takes its place.
    void end_id() {
        if (!id_text_.active()) values_.emplace_back(Written{id_text_.take()});
    }
    void push(Value v) {
        if (id_text_.active()) {
            id_text_.scalar(v);
            return;
        }
        const Keep keep = next();
        if (keep == Keep::text || keep == Keep::drop) {
            omitted();
        } else {
            values_.push_back(std::move(v));
        }
    }

    // A string or key whose last part is `s`, after any parts gathered in text_.
    // The same, in place; the caller clears text_ once done with it.
    std::string_view whole_view(sv s) {
        if (text_.empty()) return std::string_view(s.data(), s.size());
        text_.append(s.data(), s.size());
        return text_;
    }
    std::string whole_text(sv s) {
        if (text_.empty()) return spares.string(std::string_view(s.data(), s.size()));
        text_.append(s.data(), s.size());
        std::string whole = spares.string(text_);
        text_.clear();
        return whole;
    }
    void close(std::size_t first, Value container) {
        values_[first - 1] = std::move(container);
        values_.resize(first);
    }

    Array values_;
    std::vector<std::string> keys_;
    std::vector<Frame> frames_;
    CanonicalText id_text_;
    // The strings of the array open at a position, past the elements it keeps as values.
    Texts texts_;
    std::string text_;
    std::string number_;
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

namespace {

boost::json::parse_options reader_options() {
    boost::json::parse_options options;
    options.max_depth = max_nesting_depth;
    return options;
}

// One parser per thread, reset for each document: its builder keeps its stacks and the
// spare storage between documents.
boost::json::basic_parser<Builder>& thread_parser() {
    thread_local boost::json::basic_parser<Builder> parser(reader_options());
    return parser;
}

}  // namespace

void recycle(Value&& value) {
    thread_parser().handler().spares.keep(value);
    value = Value();
}

namespace {

Result<Value, ParseError> parse(std::string_view text, const ParamsReach* reach) {
    auto& parser = thread_parser();
    parser.reset();
    parser.handler().clear();
    parser.handler().reach = reach;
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

    parser.handler().clear();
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

}  // namespace

Result<Value, ParseError> parse(std::string_view text) { return parse(text, nullptr); }

Result<Value, ParseError> parse_request(std::string_view text, const ParamsReach& reach) {
    // The id's text stays within a few times the document (a number such as 1e15 is the
    // longest against its source), so CanonicalText's 32-bit offsets hold; a larger
    // document (none comes near: bodies stop at 2 MiB) is read as a tree.
    constexpr std::size_t max_id_as_text_bytes = std::size_t(256) << 20;
    return parse(text, text.size() <= max_id_as_text_bytes ? &reach : nullptr);
}

namespace {

// The byte of the lowest mark is the first in memory.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t byte_ones = 0x0101010101010101u;
constexpr std::uint64_t byte_highs = 0x8080808080808080u;

// The high bit of each byte of `w` that is zero. Exact up to the lowest such byte; a
// borrow may mark bytes above it.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - byte_ones) & ~w & byte_highs; }

// The high bit of each byte of `w` outside printable ASCII or a backslash, exact up to the
// lowest such byte (a borrow or carry may mark bytes above it).
constexpr std::uint64_t unplain_bytes(std::uint64_t w) {
    const std::uint64_t below_space = (w - byte_ones * 0x20) & ~w;
    const std::uint64_t above_tilde = (w + byte_ones * (0x7f - 0x7e)) | w;
    return (below_space | above_tilde | zero_bytes(w ^ (byte_ones * '\\'))) & byte_highs;
}

bool unplain(unsigned char c) { return c < 0x20 || c > 0x7e || c == '\\'; }

}  // namespace

bool PlainCursor::string(std::string_view& out) {
    if (!take('"')) return false;
    // Printable ASCII only: an escape, a control byte or any non-ASCII byte (which the
    // general parser must check as UTF-8) leaves the document to it. Eight bytes at a
    // time: the first quote ends the string, and nothing before it may be unplain (the
    // marks below the lowest of either kind are exact).
    const char* start = p_;
    const char* q = start;
    while (end_ - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        const std::uint64_t quotes = zero_bytes(w ^ (byte_ones * '"'));
        const std::uint64_t bad = unplain_bytes(w);
        if (quotes != 0) {
            if ((bad & ((quotes & -quotes) - 1)) != 0) return false;
            q += std::countr_zero(quotes) / 8;
            out = std::string_view(start, static_cast<std::size_t>(q - start));
            p_ = q + 1;
            return true;
        }
        if (bad != 0) return false;
        q += 8;
    }
    for (; q != end_ && *q != '"'; ++q) {
        if (unplain(static_cast<unsigned char>(*q))) return false;
    }
    if (q == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
}

bool PlainCursor::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool PlainCursor::number(Value& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        // 18 digits always fit an int64, whatever the sign; a 19th is left to the parser.
        if (p_ - digits == 18) return false;
        n = n * 10 + (*p_ - '0');
        ++p_;
    }
    const std::size_t count = static_cast<std::size_t>(p_ - digits);
    if (count == 0) return false;
    // A leading zero stands alone, and -0 is left to the general parser.
    if (*digits == '0' && (count > 1 || negative)) return false;
    // A fraction or exponent makes a double.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = Value(negative ? -n : n);
    return true;
}

bool PlainCursor::value(Value& out, std::size_t depth) {
    skip_space();
    if (p_ == end_ || values_left_ == 0) return false;
    --values_left_;
    switch (*p_) {
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            out = Value(thread_parser().handler().spares.string(text));
            return true;
        }
        case '[': {
            if (depth >= max_depth) return false;
            ++p_;
            Array items = thread_parser().handler().spares.array(0);
            if (!take(']')) {
                do {
                    items.emplace_back();
                    if (!value(items.back(), depth + 1)) return false;
                } while (take(','));
                if (!take(']')) return false;
            }
            out = Value(std::move(items));
            return true;
        }
        case '{': {
            if (depth >= max_depth) return false;
            ++p_;
            std::vector<Object::Member> members = thread_parser().handler().spares.members(0);
            if (!take('}')) {
                do {
                    std::string_view key;
                    if (!string(key) || !take(':')) return false;
                    members.push_back(Object::Member{thread_parser().handler().spares.string(key), Value()});
                    if (!value(members.back().second, depth + 1)) return false;
                } while (take(','));
                if (!take('}')) return false;
            }
            out = Value(Object(std::move(members)));
            return true;
        }
        case 't': out = Value(true); return literal("true");
        case 'f': out = Value(false); return literal("false");
        case 'n': out = Value(nullptr); return literal("null");
        default: return number(out);
    }
}

namespace {

// In place and without copies: every member is visited once and each object sorted
// once, so the cost stays linear in the size of the value (times log n for the sort)
// whatever its depth or key order. The reader bounds the depth, hence the recursion.
void make_canonical(Value& value) {
    if (value.is_array()) {
        for (auto& v : value.as_array()) make_canonical(v);
    } else if (value.is_object()) {
        Object& object = value.as_object();
        object.sort_keys();
        for (auto& member : object) make_canonical(member.second);
    }
}

}  // namespace

Value canonical(Value value) {
    make_canonical(value);
    return value;
}

}  // namespace quiven::json
