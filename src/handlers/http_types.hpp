#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiven {

// Header names are kept as received; look-ups ignore ASCII case.
class HeaderList {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void reserve(std::size_t n) { fields_.reserve(n); }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// Without the optional white space (spaces and tabs) that HTTP allows around values.
std::string_view trim_ows(std::string_view s);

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

using Handler = std::function<HttpResponse(const HttpRequest&)>;

inline constexpr std::size_t max_request_body_bytes = 2 * 1024 * 1024;

// 1xx, 204 and 304 answers never carry a body.
bool status_has_no_body(unsigned status);

HttpResponse text_response(unsigned status, std::string body);
HttpResponse json_response(std::string body);

}  // namespace quiven
