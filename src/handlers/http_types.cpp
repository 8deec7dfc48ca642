#include "handlers/http_types.hpp"

#include <algorithm>

namespace quiven {

// Both run for every field of every request: flattened, so that the string assignments and
// the name comparison are inlined here whatever else shares this file's unit (left to GCC's
// unit budget they stayed calls: callgrind, 5% more instructions per small request).
[[gnu::flatten]] void HeaderList::add(std::string_view name, std::string_view value) {
    if (size_ < fields_.size()) {
        fields_[size_].first.assign(name);
        fields_[size_].second.assign(value);
    } else {
        fields_.emplace_back(name, value);
    }
    ++size_;
}

[[gnu::flatten]] void HeaderList::add_grouped(std::string_view name, std::string_view value) {
    std::size_t after = size_;
    for (std::size_t i = size_; i-- > 0;) {
        if (iequals(fields_[i].first, name)) {
            after = i + 1;
            break;
        }
    }
    add(name, value);
    if (after == size_ - 1) return;
    const auto begin = fields_.begin();
    std::rotate(begin + static_cast<std::ptrdiff_t>(after), begin + static_cast<std::ptrdiff_t>(size_ - 1),
                begin + static_cast<std::ptrdiff_t>(size_));
}

void HeaderList::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HeaderList::remove(std::string_view name) {
    // The kept fields move forward in their order; the dropped ones go behind them.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        if (iequals(fields_[i].first, name)) continue;
        if (i != kept) std::swap(fields_[kept], fields_[i]);
        ++kept;
    }
    size_ = kept;
}

std::size_t HeaderList::heap_bytes() const {
    const std::size_t inline_bytes = std::string().capacity();
    std::size_t n = fields_.capacity() * sizeof(Field);
    for (const auto& [name, value] : fields_) {
        if (name.capacity() > inline_bytes) n += name.capacity() + 1;
        if (value.capacity() > inline_bytes) n += value.capacity() + 1;
    }
    return n;
}

std::optional<std::string_view> HeaderList::get(std::string_view name) const {
    for (const auto& f : *this) {
        if (iequals(f.first, name)) return std::string_view(f.second);
    }
    return std::nullopt;
}

std::string_view HttpRequest::path() const {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
}

void reset(HttpResponse& response) {
    response.status = 200;
    response.headers.clear();
    response.body.clear();
    response.websocket_upgrade = false;
}

void reset(HttpRequest& request) {
    request.method.clear();
    request.target.clear();
    request.headers.clear();
    request.body.clear();
    request.body_too_large = false;
}

namespace {

// Swapped with an empty one: assigning an empty message would keep the storage.
template <class Message>
void release_if_large(Message& message, std::size_t body_bytes, std::size_t field_bytes) {
    if (message.body.capacity() > body_bytes || message.headers.heap_bytes() > field_bytes) {
        Message empty;
        std::swap(message, empty);
    }
}

}  // namespace

void release_large_storage(HttpRequest& request, std::size_t body_bytes, std::size_t field_bytes) {
    release_if_large(request, body_bytes, field_bytes);
}

void release_large_storage(HttpResponse& response, std::size_t body_bytes, std::size_t field_bytes) {
    release_if_large(response, body_bytes, field_bytes);
}

bool status_has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

HttpResponse text_response(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

HttpResponse json_response(std::string body) {
    HttpResponse r;
    r.status = 200;
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

}  // namespace quiven
