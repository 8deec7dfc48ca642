#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quiven::json {

class Value;

// Strings held in one buffer, each ending where the next begins, in the order pushed: a
// long list of short strings costs about its text (4 bytes and the text's own per string),
// where as values each would cost a Value and, when long, a heap block. Offsets are 32-bit:
// the reader that fills it (parse_request) takes documents far under 4 GiB.
class Texts {
public:
    void push_back(std::string_view text) {
        bytes_.append(text);
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

    bool operator==(const Texts&) const = default;

private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
};

// The elements of an array. A reader may leave out elements that nothing looks at (see
// parse_request): `size()` and the iterators give the elements kept, `length()` counts
// every element the document had. Past the elements kept, such a reader may keep an
// array's strings, and only those, as `texts()`; readers that look only at strings take
// them all, in order, through `each_string`. Written, an array gives its kept elements.
class Array : public std::vector<Value> {
public:
    using std::vector<Value>::vector;
    // These are defined below, where Value is complete (clang instantiates the vector's
    // members where they are used).
    Array();
    Array(const Array&);
    Array(Array&&) noexcept;
    Array& operator=(const Array&);
    Array& operator=(Array&&) noexcept;
    ~Array();
    std::size_t length() const;
    void clear();
    bool operator==(const Array&) const;

    // `n` more elements were read and left out.
    void omit(std::size_t n) {
        if (n != 0) tail().omitted += n;
    }
    // The strings kept past the elements, each also counted by `length()`.
    const Texts& texts() const;
    void set_texts(Texts texts) {
        if (!texts.empty()) tail().texts = std::move(texts);
    }

    // Calls `f` with the text of each string: the kept elements that are strings, then
    // the texts.
    template <class F>
    void each_string(F&& f) const;

private:
    // Rare (only parse_request leaves elements out), so held apart: an array stays as small
    // as the vector and one pointer.
    struct Tail {
        std::size_t omitted = 0;
        Texts texts;
    };
    // Out of line, so that destroying an array without a tail (every value's destructor
    // passes here) stays a test of one pointer.
    struct DeleteTail {
        void operator()(Tail* tail) const;
    };
    Tail& tail();

    std::unique_ptr<Tail, DeleteTail> tail_;
};

// An object is a list of members kept in the order it is written. `set` keeps the
// members in ascending byte order of their keys (what every handler-built object
// needs); `push_back` appends in declaration order (the fixed records and the reader).
class Object {
public:
    // {first: key, second: value}; defined below, once Value is complete.
    struct Member;

    // Defined below, where Member is complete.
    Object();
    ~Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    // Takes members as they are, in their order.
    explicit Object(std::vector<Member> members);
    // Gives the members, and their storage, away; the object is left empty.
    std::vector<Member> release() &&;

    // Inserts or replaces `key`, keeping the keys sorted. Cheap when keys come in
    // ascending order (an append); out of order it moves the members after the key,
    // so build large objects with push_back and sort_keys.
    Object& set(std::string key, Value value);
    // Appends without sorting: for records written in declaration order.
    Object& push_back(std::string key, Value value);

    // Orders the members by key in one stable sort and keeps the last of duplicate keys.
    void sort_keys();

    const Value* find(std::string_view key) const;
    bool empty() const;
    std::size_t size() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    // For readers that take a parsed document apart and move its values out; a key must
    // not be changed through these.
    std::vector<Member>::iterator begin();
    std::vector<Member>::iterator end();
    void reserve(std::size_t n);

    bool operator==(const Object&) const;

private:
    std::vector<Member> members_;
};

struct Null {
    bool operator==(const Null&) const = default;
};

// JSON text already written by this writer, copied out as is: for a long list of small
// records that would cost many times its size as a tree (see getMultipleAccounts), or a
// request's array or object id (see parse_request). `parse` never produces one.
struct Written {
    std::string text;
    bool operator==(const Written&) const = default;
};

// A JSON value. Integers keep their form: a value read as a signed or unsigned
// 64-bit integer is written back as that integer; every other number is a double.
class Value {
public:
    using Storage = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, Written>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(Null) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(Written w) : v_(std::move(w)) {}

    bool is_null() const { return std::holds_alternative<Null>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int64() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_uint64() const { return std::holds_alternative<std::uint64_t>(v_); }
    bool is_integer() const { return is_int64() || is_uint64(); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int64() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint64() const { return std::get<std::uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // The value as an unsigned 64-bit integer when it is a JSON integer from 0 to 2^64-1.
    bool get_u64(std::uint64_t& out) const;

    const Storage& storage() const { return v_; }

    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

struct Object::Member {
    std::string first;
    Value second;

    bool operator==(const Member&) const = default;
};

inline Array::Array() = default;
inline Array::Array(const Array& other)
    : std::vector<Value>(other), tail_(other.tail_ ? new Tail(*other.tail_) : nullptr) {}
inline Array::Array(Array&&) noexcept = default;
inline Array& Array::operator=(const Array& other) {
    if (this != &other) *this = Array(other);
    return *this;
}
inline Array& Array::operator=(Array&&) noexcept = default;
inline Array::~Array() = default;
inline std::size_t Array::length() const { return size() + (tail_ ? tail_->omitted + tail_->texts.size() : 0); }
inline void Array::clear() {
    std::vector<Value>::clear();
    tail_.reset();
}
inline bool Array::operator==(const Array& other) const {
    const std::size_t omitted = tail_ ? tail_->omitted : 0;
    const std::size_t other_omitted = other.tail_ ? other.tail_->omitted : 0;
    return omitted == other_omitted && texts() == other.texts() &&
           static_cast<const std::vector<Value>&>(*this) == other;
}
inline const Texts& Array::texts() const {
    static const Texts none;
    return tail_ ? tail_->texts : none;
}
template <class F>
void Array::each_string(F&& f) const {
    for (const Value& v : *this) {
        if (v.is_string()) f(std::string_view(v.as_string()));
    }
    if (!tail_) return;
    for (std::size_t i = 0; i < tail_->texts.size(); ++i) f(tail_->texts[i]);
}

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::Object(std::vector<Member> members) : members_(std::move(members)) {}
inline std::vector<Object::Member> Object::release() && { return std::move(members_); }
inline bool Object::empty() const { return members_.empty(); }
inline std::size_t Object::size() const { return members_.size(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Object::Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Object::Member>::iterator Object::end() { return members_.end(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

}  // namespace quiven::json
