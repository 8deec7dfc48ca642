/*
 * Wraps a request handler so that OPTIONS is answered on the spot, without calling the wrapped
 * handler, and the handler's answers to other methods go out with CORS headers added.
 */
#include "main/cors.hpp"

#include <utility>

namespace quiven {
namespace {

constexpr const char* cors_vary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

Handler cors_layer(Handler inner) {
    return [inner = std::move(inner)](const HttpRequest& request) {
        // The comparison is exact: a method spelled "options" goes to the inner handler.
        if (request.method == "OPTIONS") {
            HttpResponse preflight;
            preflight.status = 200;
            preflight.headers.add("access-control-allow-origin", "*");
            preflight.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
            preflight.headers.add("access-control-allow-headers", "*");
            preflight.headers.add("vary", cors_vary);
            return preflight;
        }
        HttpResponse response = inner(request);
        response.headers.set("access-control-allow-origin", "*");
        response.headers.add("vary", cors_vary);
        return response;
    };
}

}  // namespace quiven
