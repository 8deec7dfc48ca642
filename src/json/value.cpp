/*
 * Keeps object members in key order or in written order, looks them up and removes duplicates, and
 * makes an array's side record on first use. Two ways of building an object meet here: `set`
 * relies on sorted members, while `push_back` leaves any order until `sort_keys` is called.
 */
#include "json/value.hpp"

#include <algorithm>

namespace quiven::json {

// The members must already be sorted by key: after out-of-order `push_back` calls, run `sort_keys`
// first, or the binary search can miss a key and insert it twice.
Object& Object::set(std::string key, Value value) {
    if (members_.empty() || members_.back().first < key) {
        members_.push_back(Member{std::move(key), std::move(value)});
        return *this;
    }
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

void Object::sort_keys() {
    if (members_.size() < 2) return;
    // Stable, so that of equal keys the one written last stays last and wins below.
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    // Members before `kept` are the finished, distinct ones. Keys b, a, b sort to a, b, b; the
    // second b's value then overwrites the first's, and the leftover tail is erased.
    std::size_t kept = 1;
    for (std::size_t i = 1; i < members_.size(); ++i) {
        if (members_[i].first == members_[kept - 1].first) {
            members_[kept - 1].second = std::move(members_[i].second);
        } else {
            if (i != kept) members_[kept] = std::move(members_[i]);
            ++kept;
        }
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
}

// A linear scan, so it works in any member order; of duplicate keys it gives the first.
const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

void Array::DeleteTail::operator()(Tail* tail) const { delete tail; }

Array::Tail& Array::tail() {
    if (!tail_) tail_.reset(new Tail());
    return *tail_;
}

// On false `out` is untouched. Doubles are refused even when whole, such as 5.0.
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
