/*
 * Checks the CORS fields that cors_gzip_layer puts on its answers. An OPTIONS request is answered
 * by the layer itself, while a POST goes on to the inner handler and gets its fields afterwards;
 * Counting plays that handler, and its call count tells the two paths apart. The private network
 * tests take a plain preflight answer as the baseline and allow one extra field at most. No
 * request here sends Accept-Encoding, so bodies can be compared as plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../answer.hpp"
#include "net/router.hpp"

using namespace quiven;

namespace {

// One field that lists all three names. The tests compare with a list of one element, so the same
// names spread over several vary fields would fail.
constexpr const char* vary_value = "origin, access-control-request-method, access-control-request-headers";

// Collects each value under the name, whatever its spelling, so comparing with a list of one also
// proves that the field was not added twice.
std::vector<std::string> values_of(const HeaderList& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

// The handler keeps a pointer to this object to count calls, so the object must outlive the layer
// built from it and must not be moved; the tests declare it first.
struct Counting {
    int calls = 0;
    Handler handler() {
        return [this](const HttpRequest& r) {
            ++calls;
            // Any path but "/" gives 404, which lets a test tell an inner answer from the layer's
            // own 200.
            HttpResponse response = text_response(r.path() == "/" ? 200 : 404, "inner");
            response.headers.add("x-inner", "1");
            return response;
        };
    }
};

class CorsPreflight : public ::testing::TestWithParam<const char*> {};

// The path plays no part: "/nowhere" would be a 404 from the inner handler but gets 200 here. "*"
// is the HTTP target for an OPTIONS request about the server as a whole.
TEST_P(CorsPreflight, AnswersEveryOptionsRequestItself) {
    Counting inner;
    auto app = cors_gzip_layer(inner.handler());
    HttpRequest request;
    request.method = "OPTIONS";
    request.target = GetParam();
    request.headers.add("Origin", "https://example.com");
    request.headers.add("Access-Control-Request-Method", "POST");
    auto response = test::answer_of(app, request);

    EXPECT_EQ(inner.calls, 0);
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(values_of(response.headers, "access-control-allow-origin"), std::vector<std::string>{"*"});
    EXPECT_EQ(values_of(response.headers, "access-control-allow-methods"),
              std::vector<std::string>{"GET,POST,OPTIONS"});
    EXPECT_EQ(values_of(response.headers, "access-control-allow-headers"), std::vector<std::string>{"*"});
    EXPECT_EQ(values_of(response.headers, "vary"), std::vector<std::string>{vary_value});
    // Browsers refuse an answer that allows credentials together with the origin "*".
    EXPECT_FALSE(response.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(response.headers.contains("access-control-max-age"));
    // This preflight did not ask for private network access, so the field must stay away.
    EXPECT_FALSE(response.headers.contains("access-control-allow-private-network"));
}

INSTANTIATE_TEST_SUITE_P(AnyPath, CorsPreflight, ::testing::Values("/", "/health", "/nowhere", "*"));

class CorsSimple : public ::testing::TestWithParam<const char*> {};

// The request has no Origin field, yet both fields are expected: the layer adds them regardless.
// "/missing" makes the inner handler answer 404, so error answers are covered too.
TEST_P(CorsSimple, AddsOriginAndVaryToWhatTheInnerHandlerAnswers) {
    Counting inner;
    auto app = cors_gzip_layer(inner.handler());
    HttpRequest request;
    request.method = "POST";
    request.target = GetParam();
    auto response = test::answer_of(app, request);

    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(response.body, "inner");
    EXPECT_EQ(response.headers.get("x-inner"), std::optional<std::string_view>("1"));
    EXPECT_EQ(values_of(response.headers, "access-control-allow-origin"), std::vector<std::string>{"*"});
    EXPECT_EQ(values_of(response.headers, "vary"), std::vector<std::string>{vary_value});
    // Preflight-only headers stay off ordinary answers.
    EXPECT_FALSE(response.headers.contains("access-control-allow-methods"));
    EXPECT_FALSE(response.headers.contains("access-control-allow-headers"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, CorsSimple, ::testing::Values("/", "/missing"));

// Copies the fields as pairs, so that one comparison covers order, spelling and values.
std::vector<std::pair<std::string, std::string>> field_pairs(const HeaderList& headers) {
    return {headers.begin(), headers.end()};
}

HttpRequest preflight_request() {
    HttpRequest request;
    request.method = "OPTIONS";
    request.target = "/";
    request.headers.add("Origin", "https://public.example");
    request.headers.add("Access-Control-Request-Method", "POST");
    return request;
}

constexpr const char* ask_private_network = "Access-Control-Request-Private-Network";

struct PrivateNetworkCase {
    const char* label;
    const char* name;   // the request header's name as sent
    const char* value;  // its value as sent
    // Whether the answer must carry access-control-allow-private-network with the value "true".
    bool granted;
};

class CorsPrivateNetwork : public ::testing::TestWithParam<PrivateNetworkCase> {};

TEST_P(CorsPrivateNetwork, GrantsOnlyWhenThePreflightAsksAndChangesNothingElse) {
    Counting inner;
    auto app = cors_gzip_layer(inner.handler());
    // The same preflight without the extra request field is the baseline for the comparisons
    // below.
    const auto plain = test::answer_of(app, preflight_request());

    HttpRequest request = preflight_request();
    request.headers.add(GetParam().name, GetParam().value);
    auto response = test::answer_of(app, request);

    EXPECT_EQ(inner.calls, 0);
    EXPECT_EQ(response.status, plain.status);
    EXPECT_EQ(response.body, plain.body);
    auto expected = field_pairs(plain.headers);
    if (GetParam().granted) {
        EXPECT_EQ(values_of(response.headers, "access-control-allow-private-network"),
                  std::vector<std::string>{"true"});
        // Taken out once checked, so that what remains must equal the baseline field for field.
        response.headers.remove("access-control-allow-private-network");
    }
    // Where nothing was granted nothing was removed either, so a grant given by mistake would show
    // up here as an extra field.
    EXPECT_EQ(field_pairs(response.headers), expected);
}

// The field name is matched without regard to case. The value loses the spaces and tabs around it
// and must then be the whole word: " true\t" is granted, "truthy" is not.
INSTANTIATE_TEST_SUITE_P(
    Requests, CorsPrivateNetwork,
    ::testing::Values(PrivateNetworkCase{"AskedTrue", ask_private_network, "true", true},
                      PrivateNetworkCase{"LowerCaseName", "access-control-request-private-network", "true", true},
                      PrivateNetworkCase{"TrueWithWhiteSpace", ask_private_network, " true\t", true},
                      PrivateNetworkCase{"AskedFalse", ask_private_network, "false", false},
                      PrivateNetworkCase{"EmptyValue", ask_private_network, "", false},
                      PrivateNetworkCase{"OtherWord", ask_private_network, "truthy", false},
                      PrivateNetworkCase{"OtherHeader", "Access-Control-Request-Local-Network", "true", false}),
    [](const auto& info) { return std::string(info.param.label); });

// The field asks with the value that a preflight would be granted, so only the method makes the
// difference here.
TEST(CorsGzipLayer, NeverGrantsPrivateNetworkAccessOutsideAPreflight) {
    Counting inner;
    auto app = cors_gzip_layer(inner.handler());
    HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers.add(ask_private_network, "true");
    auto response = test::answer_of(app, request);

    EXPECT_EQ(inner.calls, 1);
    EXPECT_FALSE(response.headers.contains("access-control-allow-private-network"));
}

}  // namespace
