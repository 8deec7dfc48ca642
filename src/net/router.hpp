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
    // Answers into `response`, which comes in reset.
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

// The one CORS and gzip layer: CORS fields on every answer (every OPTIONS request answered
// here as a preflight), then gzip for eligible answers to clients that take it. It walks the
// fields of the inner handler's answer once for both.
Handler cors_gzip_layer(Handler inner);

// The whole application: cors_gzip_layer(router). Built once
// at start-up and shared by every connection.
Handler make_app(std::shared_ptr<LedgerState> state);

// Runs `app` for one request into `response`, reset first: a connection passes the same one
// for each request. A handler that throws (a bug) is logged and answered with 500 instead of
// taking the connection down.
void call_app(const Handler& app, const HttpRequest& request, HttpResponse& response);

}  // namespace quiven
