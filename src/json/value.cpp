#include "json/value.hpp"

#include <algorithm>

namespace quiven::json {

Object& Object::set(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.insert(it, Member{std::move(key), std::move(value)});
    }
    return *this;
}

Object& Object::push_back(std::string key, Value value) {
    members_.push_back(Member{std::move(key), std::move(value)});
    return *this;
}

const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

bool Value::get_u64(std::uint64_t& out) const {
    if (is_uint64()) {
        out = as_uint64();
        return true;
    }
    if (is_int64() && as_int64() >= 0) {
        out = static_cast<std::uint64_t>(as_int64());
        return true;
    }
    return false;
}

}  // namespace quiven::json
