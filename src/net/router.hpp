#pragma once

#include <memory>
#include <string>
#include <vector>

#include "handlers/http_types.hpp"

namespace quiven {

class LedgerState;

// Exact-path routing on the path without its query. An unknown path gets 404, a known
// path with a method it does not take gets 405 with `Allow`; HEAD runs a GET route.
class Router {
public:
    enum class Method { get, post };

    void add(std::string path, Method method, Handler handler);
    HttpResponse operator()(const HttpRequest& request) const;
    // The same into `response`, which comes in reset.
    void operator()(const HttpRequest& request, HttpResponse& response) const;

private:
    struct Route {
        std::string path;
        Method method;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The five routes of the server, each holding a reference to the ledger.
Router make_router(std::shared_ptr<LedgerState> state);

// gzip_layer(cors_layer(inner)) as one layer, which walks the fields of the inner
// handler's answer once for both.
Handler cors_gzip_layer(Handler inner);

// The whole application: gzip_layer(cors_layer(router)), as cors_gzip_layer. Built once
// at start-up and shared by every connection.
Handler make_app(std::shared_ptr<LedgerState> state);

// Runs `app` for one request; a handler that throws (a bug) is logged and answered with 500
// instead of taking the connection down.
HttpResponse call_app(const Handler& app, const HttpRequest& request);
// The same into `response`, reset first: a connection passes the same one for each request.
void call_app(const Handler& app, const HttpRequest& request, HttpResponse& response);

}  // namespace quiven
