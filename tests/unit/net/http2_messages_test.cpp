/*
 * Checks the translation between HTTP/2 header fields and the HttpRequest and HttpResponse types,
 * with no session or socket involved. Request cases feed fields one by one, in the order a peer
 * would send them, and compare the request that results. Response cases collect the emitted fields
 * and compare the whole list, so order and repeats count. The remaining tests cover how long
 * emitted views stay valid, the answer that replaces a WebSocket upgrade, and when a response
 * carries data.
 */
#include <gtest/gtest.h>

#include "net/http2_messages.hpp"

using namespace quiven;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The header block of a response, copied out.
Fields http2_response_fields(const HttpResponse& response) {
    Fields fields;
    Http2FieldStorage storage;
    // The strings are copied inside the callback because the views may point into storage, which
    // is gone once this function returns.
    visit_http2_response_fields(response, storage, [&fields](std::string_view name, std::string_view value) {
        fields.emplace_back(std::string(name), std::string(value));
    });
    return fields;
}

// The name becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits and underscores.
struct RequestCase {
    const char* name;
    Fields fields;
    const char* method;
    const char* target;
    Fields headers;
};

class Http2RequestFields : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Http2RequestFields, BuildTheSameRequestAsHttp1) {
    HttpRequest request;
    for (const auto& [name, value] : GetParam().fields) add_http2_request_field(request, name, value);
    EXPECT_EQ(request.method, GetParam().method);
    EXPECT_EQ(request.target, GetParam().target);
    // Copied into a vector so that the comparison sees order and repeated names, which a lookup by
    // name would hide.
    Fields headers(request.headers.begin(), request.headers.end());
    EXPECT_EQ(headers, GetParam().headers);
}

// The :scheme field leaves no trace in the request, and :authority turns into a host header at the
// position where it arrived. When both are sent, the later host field is dropped instead of being
// added as a second one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http2RequestFields,
    ::testing::Values(RequestCase{"PseudoHeadersFillMethodTargetAndHost",
                                  {{":method", "POST"},
                                   {":scheme", "http"},
                                   {":authority", "h:1"},
                                   {":path", "/?a=b"},
                                   {"content-type", "application/json"}},
                                  "POST",
                                  "/?a=b",
                                  {{"host", "h:1"}, {"content-type", "application/json"}}},
                      RequestCase{"AuthorityWinsOverHost",
                                  {{":method", "GET"}, {":authority", "a"}, {":path", "/"}, {"host", "b"}},
                                  "GET",
                                  "/",
                                  {{"host", "a"}}},
                      RequestCase{"HostKeptWithoutAuthority",
                                  {{":method", "GET"}, {":path", "/"}, {"host", "b"}},
                                  "GET",
                                  "/",
                                  {{"host", "b"}}},
                      RequestCase{"RepeatedFieldsAllKept",
                                  {{":method", "GET"}, {":path", "/"}, {"accept", "a"}, {"accept", "b"}},
                                  "GET",
                                  "/",
                                  {{"accept", "a"}, {"accept", "b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResponseCase {
    const char* name;
    HttpResponse response;
    Fields expected;
};

// Names go in with the case they are given, so that the lower-casing under test has something to
// do.
HttpResponse response_with(unsigned status, Fields headers, std::string body) {
    HttpResponse r;
    r.status = status;
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.body = std::move(body);
    return r;
}

class Http2ResponseFields : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Http2ResponseFields, AreLowerCasedWithoutConnectionFields) {
    EXPECT_EQ(http2_response_fields(GetParam().response), GetParam().expected);
}

// The length is taken from the body: "{}" gives 2 and an empty body gives 0, and a Content-Length
// of 99 set by the application does not get through. A 204 or an encoded body carries no length at
// all. The status has to come first because HTTP/2 wants pseudo-headers before regular fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http2ResponseFields,
    ::testing::Values(
        ResponseCase{
            "StatusFirstAndContentLengthLast",
            response_with(200, {{"Content-Type", "application/json"}, {"Vary", "origin"}}, "{}"),
            {{":status", "200"}, {"content-type", "application/json"}, {"vary", "origin"}, {"content-length", "2"}}},
        ResponseCase{"ConnectionSpecificFieldsDropped",
                     response_with(200,
                                   {{"Connection", "keep-alive"},
                                    {"Keep-Alive", "timeout=5"},
                                    {"Transfer-Encoding", "chunked"},
                                    {"Upgrade", "websocket"},
                                    {"x-a", "1"}},
                                   ""),
                     {{":status", "200"}, {"x-a", "1"}, {"content-length", "0"}}},
        ResponseCase{"EncodedBodyHasNoContentLength",
                     response_with(200, {{"Content-Encoding", "gzip"}, {"Content-Length", "99"}}, "abc"),
                     {{":status", "200"}, {"content-encoding", "gzip"}}},
        ResponseCase{"StaleContentLengthReplaced",
                     response_with(404, {{"Content-Length", "99"}}, ""),
                     {{":status", "404"}, {"content-length", "0"}}},
        ResponseCase{"NoContentHasNoLength", response_with(204, {}, ""), {{":status", "204"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The codec keeps the views it is handed until nghttp2 has copied the whole block, so every
// view must still hold its field once all of them have been emitted, lower-cased names
// included.
TEST(Http2ResponseFieldVisit, ViewsOutliveTheirCall) {
    // Five of the six names need lower-casing and so cannot be views into the response. If the
    // storage moved its strings while growing, views of short names such as x-one would dangle,
    // since short strings usually keep their characters inside the object.
    const HttpResponse response = response_with(
        404, {{"X-One", "1"}, {"X-Two", "2"}, {"x-three", "3"}, {"X-Four", "4"}, {"X-Five", "5"}, {"X-Six", "6"}},
        "missing");
    Http2FieldStorage storage;
    std::vector<std::pair<std::string_view, std::string_view>> views;
    visit_http2_response_fields(response, storage, [&views](std::string_view name, std::string_view value) {
        views.emplace_back(name, value);
    });
    const Fields expected = {{":status", "404"}, {"x-one", "1"},  {"x-two", "2"}, {"x-three", "3"},
                             {"x-four", "4"},    {"x-five", "5"}, {"x-six", "6"}, {"content-length", "7"}};
    // Must stop the test on a mismatch, because the loop below uses positions in views to index
    // expected.
    ASSERT_EQ(views.size(), expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i].first, expected[i].first);
        EXPECT_EQ(views[i].second, expected[i].second);
    }
}

TEST(Http2Response, WebSocketUpgradeBecomes426KeepingCorsFields) {
    HttpResponse upgrade = response_with(
        101, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", "x"}, {"Access-Control-Allow-Origin", "*"}}, "");
    // Set along with status 101, as both mark an upgrade and both must be gone from the converted
    // response.
    upgrade.websocket_upgrade = true;
    HttpResponse r = http2_response(upgrade);
    EXPECT_EQ(r.status, 426u);
    EXPECT_FALSE(r.websocket_upgrade);
    EXPECT_EQ(r.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
    Fields headers(r.headers.begin(), r.headers.end());
    // The upgrade's own headers are gone, while the CORS header survives so that a browser script
    // can still read the refusal. Its name keeps its case here; lower-casing happens when the
    // fields are emitted.
    EXPECT_EQ(headers, (Fields{{"content-type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}}));
}

TEST(Http2Response, HeadAndBodilessStatusesSendNoData) {
    // Each refusal below has a single cause: the method, the status or an empty body. The 304 is
    // given a body on purpose, so that its status alone decides.
    HttpResponse ok = response_with(200, {}, "body");
    EXPECT_TRUE(http2_response_has_body("GET", ok));
    EXPECT_FALSE(http2_response_has_body("HEAD", ok));
    EXPECT_FALSE(http2_response_has_body("GET", response_with(304, {}, "body")));
    EXPECT_FALSE(http2_response_has_body("GET", response_with(200, {}, "")));
}

}  // namespace
