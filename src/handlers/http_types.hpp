#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quiven {

// Header names are kept as received; look-ups ignore ASCII case. `clear` and `remove`
// keep the strings of the fields they drop, and `add` fills them again, so a list reused
// for one message after another stops allocating once it has held the largest.
class HeaderList {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string_view name, std::string_view value);
    // Adds right after the last field of the same name when there is one, else at the
    // end: the order in which Beast's field container keeps a message's fields.
    void add_grouped(std::string_view name, std::string_view value);
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { size_ = 0; }
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void reserve(std::size_t n) { fields_.reserve(n); }

    auto begin() const { return fields_.cbegin(); }
    auto end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(size_); }
    std::size_t size() const { return size_; }
    // Heap storage held, the kept fields' included.
    std::size_t heap_bytes() const;

private:
    // The first size_ are the fields; the rest are kept for their storage.
    std::vector<Field> fields_;
    std::size_t size_ = 0;
};

// Inline: called for every field of every message.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Without the optional white space (spaces and tabs) that HTTP allows around values.
inline std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One request as every protocol hands it to the application.
struct HttpRequest {
    std::string method;  // "GET", "POST", ... as received
    std::string target;  // path and query
    HeaderList headers;
    std::string body;
    // The body passed the 2 MiB limit; `body` holds no usable content then.
    bool body_too_large = false;

    std::string_view path() const;
};

struct HttpResponse {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
    // Set by the /ws route once the request passed the upgrade checks: an HTTP/1.1
    // session hands the connection to the WebSocket session; a protocol that cannot be
    // taken over answers 426 instead.
    bool websocket_upgrade = false;
};

// Back to status 200, no fields, no body, keeping the storage of the fields and the body.
void reset(HttpResponse& response);
// No method, target, fields or body, keeping their storage.
void reset(HttpRequest& request);
// Gives back the storage of a message whose body grew past `body_bytes` or whose fields
// took more than `field_bytes`, so that a kept message does not keep one large request's
// high-water mark; smaller storage stays for the next message.
void release_large_storage(HttpRequest& request, std::size_t body_bytes, std::size_t field_bytes);
void release_large_storage(HttpResponse& response, std::size_t body_bytes, std::size_t field_bytes);

// The application as every protocol calls it: it fills a response that comes in reset
// (see `reset`), so that a connection answering one request after another reuses the
// storage of its answers. A function that returns a fresh response is taken too.
class Handler {
public:
    using Fill = std::function<void(const HttpRequest&, HttpResponse&)>;

    Handler() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
             std::is_invocable_r_v<void, F&, const HttpRequest&, HttpResponse&>) Handler(F fill)
        : fill_(std::move(fill)) {}
    template <class F>
    requires(!std::is_invocable_v<F&, const HttpRequest&, HttpResponse&> &&
             std::is_invocable_r_v<HttpResponse, F&, const HttpRequest&>) Handler(F answer)
        : fill_([answer = std::move(answer)](const HttpRequest& request, HttpResponse& response) mutable {
              response = answer(request);
          }) {}

    void operator()(const HttpRequest& request, HttpResponse& response) const { fill_(request, response); }
    explicit operator bool() const { return static_cast<bool>(fill_); }

private:
    Fill fill_;
};

inline constexpr std::size_t max_request_body_bytes = 2 * 1024 * 1024;

// 1xx, 204 and 304 answers never carry a body.
bool status_has_no_body(unsigned status);

HttpResponse text_response(unsigned status, std::string body);
HttpResponse json_response(std::string body);

}  // namespace quiven
