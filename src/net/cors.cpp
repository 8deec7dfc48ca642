#include "net/cors.hpp"

#include <utility>

namespace quiven {
namespace {

constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

// Chromium's Private Network Access: a page on a public site may call a server on the
// user's own machine only when the preflight grants it. The grant goes only on
// preflights that ask, so every other answer stays as it was. `Vary` is left alone:
// preflight answers are never stored by HTTP caches, and browsers key their own
// preflight cache by the request.
bool asks_for_private_network(const HttpRequest& request) {
    auto value = request.headers.get("access-control-request-private-network");
    return value && trim_ows(*value) == "true";
}

}  // namespace

void answer_preflight(const HttpRequest& request, HttpResponse& response) {
    response.status = 200;
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
    response.headers.add("access-control-allow-headers", "*");
    if (asks_for_private_network(request)) {
        response.headers.add("access-control-allow-private-network", "true");
    }
    response.headers.add("vary", cors_vary);
}

void add_cors_fields(HttpResponse& response, bool has_allow_origin) {
    if (has_allow_origin) response.headers.remove("access-control-allow-origin");
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("vary", cors_vary);
}

Handler cors_layer(Handler inner) {
    return [inner = std::move(inner)](const HttpRequest& request, HttpResponse& response) {
        if (request.method == "OPTIONS") {
            answer_preflight(request, response);
            return;
        }
        inner(request, response);
        add_cors_fields(response, response.headers.contains("access-control-allow-origin"));
    };
}

}  // namespace quiven
