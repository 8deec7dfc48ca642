/*
 * Answers one HTTP request by exact path and method, inside a layer that adds CORS fields and
 * gzip. A request enters at call_app, passes through the layer made by cors_gzip_layer and reaches
 * the router, which picks a handler or writes 404 or 405 itself. All of them fill the same
 * response object, so the layer sees the router's refusals as well as handler answers. An
 * exception from any of these stages unwinds to call_app, which replaces the response with a 500.
 */
#include "net/router.hpp"

#include <exception>
#include <utility>

#include "handlers/endpoints.hpp"
#include "handlers/rpc.hpp"
#include "net/cors.hpp"
#include "net/gzip.hpp"
#include "net/log.hpp"
#include "state/ledger_state.hpp"

namespace quiven {
namespace {

// The comparison is case-sensitive, so "get" matches no route and ends as a 405 on a known path.
bool accepts(Router::Method route_method, std::string_view method) {
    switch (route_method) {
        case Router::Method::get: return method == "GET" || method == "HEAD";
        case Router::Method::post: return method == "POST";
    }
    return false;
}

// Must list the same methods that accepts takes, since a 405 tells the client to retry with one of
// these.
std::string_view allow_value(Router::Method method) { return method == Router::Method::get ? "GET,HEAD" : "POST"; }

HttpResponse empty_response(unsigned status) {
    HttpResponse response;
    response.status = status;
    return response;
}

}  // namespace

void Router::add(std::string path, Method method, Handler handler) {
    routes_.push_back(Route{std::move(path), method, std::move(handler)});
}

void Router::operator()(const HttpRequest& request, HttpResponse& response) const {
    const std::string_view path = request.path();
    const Route* path_match = nullptr;
    for (const auto& route : routes_) {
        if (route.path != path) continue;
        if (accepts(route.method, request.method)) return route.handler(request, response);
        // Remembered only to tell 405 from 404; the search goes on, because a later route may
        // share the path and take the method.
        if (path_match == nullptr) path_match = &route;
    }
    if (path_match == nullptr) {
        response = empty_response(404);
        return;
    }

    // A path added for both get and post, in that order, yields "GET,HEAD,POST" for a DELETE
    // request.
    std::string allow;
    for (const auto& route : routes_) {
        if (route.path != path) continue;
        if (!allow.empty()) allow += ',';
        allow += allow_value(route.method);
    }
    response = empty_response(405);
    response.headers.add("allow", allow);
}

// The handlers that need the ledger each copy the shared pointer, so it lives as long as the
// router does.
Router make_router(std::shared_ptr<LedgerState> state) {
    Router router;
    router.add("/", Router::Method::post,
               [state](const HttpRequest& r, HttpResponse& response) { rpc_endpoint(*state, r, response); });
    router.add("/health", Router::Method::get, [](const HttpRequest& r) { return health_endpoint(r); });
    router.add("/status", Router::Method::get, [state](const HttpRequest& r) { return status_endpoint(*state, r); });
    router.add("/ws", Router::Method::get, [](const HttpRequest& r) { return websocket_endpoint(r); });
    router.add("/metrics", Router::Method::get, [state](const HttpRequest& r) { return metrics_endpoint(*state, r); });
    return router;
}

void call_app(const Handler& app, const HttpRequest& request, HttpResponse& response) {
    reset(response);
    try {
        app(request, response);
        return;
    } catch (const std::exception& e) {
        spdlog::error("request handler failed: {}", e.what());
    } catch (...) {
        spdlog::error("request handler failed with an unknown exception");
    }
    // Assigns a whole new response, so nothing the handler wrote before throwing reaches the
    // client.
    response = text_response(500, "Internal Server Error");
}

Handler cors_gzip_layer(Handler inner) {
    return [inner = std::move(inner)](const HttpRequest& request, HttpResponse& response) {
        // OPTIONS never reaches the router, so even an unknown path gets a preflight answer, not
        // 404 or 405.
        if (request.method == "OPTIONS") {
            answer_preflight(request, response);
            apply_gzip(request, response, gzip_eligible(response));
            return;
        }
        inner(request, response);
        // Names told apart by length first; gzip is judged before the CORS fields go in,
        // which it never looks at (and which may move the strings the walk points into).
        bool has_allow_origin = false;
        GzipFields fields;
        for (const auto& [name, value] : response.headers) {
            // Each case label is the length of the name compared under it; the two must change
            // together.
            switch (name.size()) {
                // The first content-type counts; later duplicates are passed over.
                case 12:
                    // Our handlers write the name in lower case: compared as bytes first.
                    if (!fields.content_type && (name == "content-type" || iequals(name, "content-type")))
                        fields.content_type = value;
                    break;
                case 13: fields.ranged = fields.ranged || iequals(name, "content-range"); break;
                case 16: fields.encoded = fields.encoded || iequals(name, "content-encoding"); break;
                case 27: has_allow_origin = has_allow_origin || iequals(name, "access-control-allow-origin"); break;
                default: break;
            }
        }
        const bool eligible = gzip_eligible(response, fields);
        add_cors_fields(response, has_allow_origin);
        apply_gzip(request, response, eligible);
    };
}

Handler make_app(std::shared_ptr<LedgerState> state) { return cors_gzip_layer(make_router(std::move(state))); }

}  // namespace quiven
