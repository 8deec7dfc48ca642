#include "handlers/http_types.hpp"

#include <algorithm>

namespace quiven {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void HeaderList::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> HeaderList::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (iequals(f.first, name)) return std::string_view(f.second);
    }
    return std::nullopt;
}

std::string_view HttpRequest::path() const {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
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
