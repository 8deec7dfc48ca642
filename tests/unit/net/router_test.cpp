/*
 * Checks how requests are matched to handlers by path and method, and what comes back when nothing
 * matches. The Router tests use small routers whose handlers return known text, so the response
 * body shows which handler ran. The ServerRouter tests build the real routes, or the whole app,
 * over a new ledger state. Requests are built in memory by make_request and go through
 * test::answer_of, which hands back the response to inspect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../answer.hpp"
#include "net/router.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// Sets only the method and target. Tests that need headers, a body or the body_too_large flag set
// them on the returned request before sending it.
HttpRequest make_request(std::string method, std::string target) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// A router whose handlers name themselves in the body.
Router tagged_router() {
    Router router;
    // The inner lambda copies the name, since the parameter of the outer one is gone by the time
    // the handler runs.
    auto tag = [](std::string name) { return [name](const HttpRequest&) { return text_response(200, name); }; };
    router.add("/", Router::Method::post, tag("rpc"));
    router.add("/health", Router::Method::get, tag("health"));
    router.add("/status", Router::Method::get, tag("status"));
    router.add("/ws", Router::Method::get, tag("ws"));
    router.add("/metrics", Router::Method::get, tag("metrics"));
    return router;
}

// One request line with the answer it must get. An empty body marks the rows where no handler may
// run, as the tagged handlers never return empty text.
struct RouteCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* allow;  // nullptr: no Allow header expected
};

class RouterTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, AnswersByPathAndMethod) {
    const auto& c = GetParam();
    auto response = test::answer_of(tagged_router(), make_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    auto allow = response.headers.get("allow");
    // Only the 405 rows expect an Allow header, so a 200 or 404 answer that carries one fails
    // here.
    if (c.allow == nullptr) {
        EXPECT_FALSE(allow.has_value());
    } else {
        // ASSERT rather than EXPECT: the next line reads through the optional, so the test has to
        // stop if the header is absent.
        ASSERT_TRUE(allow.has_value());
        EXPECT_EQ(*allow, c.allow);
    }
}

// Allow lists what the path would accept. A route added for get yields "GET,HEAD", because HEAD
// runs the same handler, while the post route at "/" yields "POST" alone and so refuses HEAD as
// well.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(RouteCase{"POST", "/", 200, "rpc", nullptr}, RouteCase{"GET", "/health", 200, "health", nullptr},
                      RouteCase{"GET", "/status", 200, "status", nullptr}, RouteCase{"GET", "/ws", 200, "ws", nullptr},
                      RouteCase{"GET", "/metrics", 200, "metrics", nullptr},
                      // HEAD runs the GET handler; the session drops the body.
                      RouteCase{"HEAD", "/health", 200, "health", nullptr},
                      // The query string is not part of the path.
                      RouteCase{"GET", "/health?verbose=1", 200, "health", nullptr},
                      RouteCase{"POST", "/?x", 200, "rpc", nullptr},
                      // Exact matching: no prefixes, no trailing-slash variants, case matters.
                      RouteCase{"GET", "/health/", 404, "", nullptr}, RouteCase{"GET", "/healthz", 404, "", nullptr},
                      RouteCase{"GET", "/Health", 404, "", nullptr}, RouteCase{"POST", "/rpc", 404, "", nullptr},
                      RouteCase{"POST", "//", 404, "", nullptr}, RouteCase{"GET", "", 404, "", nullptr},
                      // Wrong method on a known path.
                      RouteCase{"GET", "/", 405, "", "POST"}, RouteCase{"HEAD", "/", 405, "", "POST"},
                      RouteCase{"PUT", "/", 405, "", "POST"}, RouteCase{"POST", "/health", 405, "", "GET,HEAD"},
                      RouteCase{"DELETE", "/metrics", 405, "", "GET,HEAD"},
                      RouteCase{"POST", "/ws", 405, "", "GET,HEAD"},
                      // Methods are case-sensitive.
                      RouteCase{"get", "/health", 405, "", "GET,HEAD"}));

TEST(Router, AnswersNotFoundAndMethodNotAllowedWithoutContentType) {
    auto router = tagged_router();
    // "/nope" matches no route and gives the 404; "/" exists for POST only, so GET gives the 405.
    for (auto response :
         {test::answer_of(router, make_request("GET", "/nope")), test::answer_of(router, make_request("GET", "/"))}) {
        EXPECT_FALSE(response.headers.contains("content-type"));
        EXPECT_TRUE(response.body.empty());
    }
}

// The handler echoes the body it was given, so "payload" can only come back if the request reached
// it intact.
TEST(Router, PassesTheRequestThrough) {
    Router router;
    router.add("/", Router::Method::post, [](const HttpRequest& r) { return text_response(200, r.body); });
    auto request = make_request("POST", "/");
    request.body = "payload";
    EXPECT_EQ(test::answer_of(router, request).body, "payload");
}

// The real route table reaches the real endpoints.
TEST(ServerRouter, RoutesReachTheirEndpoints) {
    auto router = make_router(LedgerState::new_state());

    auto rpc = make_request("POST", "/");
    rpc.headers.add("Content-Type", "application/json");
    // getFoo is an unknown method, so the answer shows the endpoint parsed the JSON: the failure
    // is a JSON-RPC error inside an HTTP 200. The body is compared as text, so key order and
    // spacing count too.
    rpc.body = R"({"jsonrpc":"2.0","id":1,"method":"getFoo"})";
    auto answer = test::answer_of(router, rpc);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1,"jsonrpc":"2.0"})");

    // Without a JSON content type the RPC endpoint refuses: proof it was the one called.
    EXPECT_EQ(test::answer_of(router, make_request("POST", "/")).status, 415u);
    EXPECT_EQ(test::answer_of(router, make_request("GET", "/")).status, 405u);
    EXPECT_EQ(test::answer_of(router, make_request("GET", "/unknown")).status, 404u);
}

// Goes through make_app rather than make_router, and expects the access-control-allow-origin
// header even on a refusal.
TEST(ServerRouter, OversizedBodyIsRefusedByTheRpcEndpoint) {
    auto app = make_app(LedgerState::new_state());
    auto request = make_request("POST", "/");
    request.headers.add("content-type", "application/json");
    // The body itself stays empty: the refusal has to follow from this flag, not from counting
    // bytes.
    request.body_too_large = true;
    auto response = test::answer_of(app, request);
    EXPECT_EQ(response.status, 413u);
    EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(response.headers.get("access-control-allow-origin"), std::optional<std::string_view>("*"));
}

}  // namespace
