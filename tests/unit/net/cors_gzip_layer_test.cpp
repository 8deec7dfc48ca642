/*
 * Sends 40 requests through two handler chains for each of 19 inner answers and compares the
 * results as text. inner_cases() varies what the wrapped handler answers, requests() crosses
 * methods, Accept-Encoding values and the presence of an origin, and describe() flattens a
 * response so that status, field order, spelling, repeated fields and body all count. A mismatch
 * prints the inner case, the method and the Accept-Encoding value.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/cors.hpp"
#include "net/gzip.hpp"
#include "net/router.hpp"

using namespace quiven;

// The single layer the server runs must answer exactly as the CORS layer inside the gzip
// layer: same status, same fields in the same order, same body bytes.

namespace {

struct InnerCase {
    const char* name;
    HttpResponse response;
};

// A null content_type leaves the field out altogether. The body repeats the letters a to g, so it
// is the same on each run and compresses well.
HttpResponse inner_response(unsigned status, std::size_t body_bytes, const char* content_type) {
    HttpResponse r;
    r.status = status;
    if (content_type != nullptr) r.headers.add("content-type", content_type);
    for (std::size_t i = 0; i < body_bytes; ++i) r.body += static_cast<char>('a' + i % 7);
    return r;
}

// Each case varies something that may decide whether an answer is compressed or how its fields are
// rewritten. The bodies of 31 and 32 bytes are neighbours at a size limit.
std::vector<InnerCase> inner_cases() {
    std::vector<InnerCase> c = {
        {"json", inner_response(200, 84, "application/json")},
        {"json_short", inner_response(200, 31, "application/json")},
        {"json_at_limit", inner_response(200, 32, "application/json")},
        {"json_charset", inner_response(200, 100, "application/json; charset=utf-8")},
        {"text", inner_response(422, 100, "text/plain; charset=utf-8")},
        {"png", inner_response(200, 100, "image/png")},
        {"svg", inner_response(200, 100, "image/svg+xml")},
        {"grpc", inner_response(200, 100, "Application/GRPC")},
        {"no_type", inner_response(200, 100, nullptr)},
        {"no_content", inner_response(204, 0, nullptr)},
        {"not_found_empty", inner_response(404, 0, nullptr)},
    };
    auto upper = inner_response(200, 100, nullptr);
    // describe() prints names as they are stored, so this spelling must come out the same from
    // both chains.
    upper.headers.add("Content-Type", "image/png");
    c.push_back({"upper_case_type", upper});
    auto two_types = inner_response(200, 100, "application/json");
    // The two types disagree, so a chain that went by the other one could decide differently about
    // compression.
    two_types.headers.add("content-type", "image/png");
    c.push_back({"two_types", two_types});
    auto encoded = inner_response(200, 100, "application/json");
    encoded.headers.add("Content-Encoding", "br");
    c.push_back({"encoded", encoded});
    auto ranged = inner_response(206, 100, "application/json");
    ranged.headers.add("content-range", "bytes 0-99/200");
    c.push_back({"ranged", ranged});
    auto with_length = inner_response(200, 100, "application/json");
    // True for the plain body only: once the body is compressed this length no longer fits, and
    // both chains must deal with it alike.
    with_length.headers.add("content-length", "100");
    c.push_back({"with_length", with_length});
    auto own_origin = inner_response(200, 100, "text/plain");
    // Two fields of one name in different spellings, with another field between them, show which
    // of them a chain replaces and where its own field ends up.
    own_origin.headers.add("Access-Control-Allow-Origin", "https://one.example");
    own_origin.headers.add("x-other", "1");
    own_origin.headers.add("access-control-allow-origin", "https://two.example");
    c.push_back({"own_allow_origin", own_origin});
    auto upgrade = inner_response(101, 0, nullptr);
    upgrade.websocket_upgrade = true;
    c.push_back({"websocket_upgrade", upgrade});
    auto many = inner_response(200, 100, "application/json");
    // The lengths run from 0 to 19, so the first field has an empty value.
    for (int i = 0; i < 20; ++i) many.headers.add("x-field-" + std::to_string(i), std::string(i, 'v'));
    c.push_back({"many_fields", many});
    return c;
}

std::vector<HttpRequest> requests() {
    std::vector<HttpRequest> out;
    for (const char* method : {"POST", "GET", "HEAD", "OPTIONS"}) {
        // The cast gives all elements one type; a bare nullptr would keep the list's type from
        // being deduced. Null stands for no Accept-Encoding field, "gzip;q=0" refuses gzip by
        // name, and "br, *" admits it only through the wildcard.
        for (const char* accept : {static_cast<const char*>(nullptr), "gzip", "gzip;q=0", "br, *", "identity"}) {
            for (bool origin : {false, true}) {
                HttpRequest r;
                r.method = method;
                r.target = "/";
                r.headers.add("host", "127.0.0.1");
                if (origin) {
                    r.headers.add("Origin", "https://page.example");
                    r.headers.add("Access-Control-Request-Method", "POST");
                    r.headers.add("Access-Control-Request-Private-Network", "true");
                }
                if (accept != nullptr) r.headers.add("Accept-Encoding", accept);
                out.push_back(std::move(r));
            }
        }
    }
    return out;
}

std::string describe(const HttpResponse& r) {
    std::string text = std::to_string(r.status) + (r.websocket_upgrade ? " upgrade\n" : "\n");
    for (const auto& [name, value] : r.headers) text += name + ": " + value + "\n";
    return text + "\n" + r.body;
}

}  // namespace

TEST(CorsGzipLayer, AnswersAsTheCorsLayerInsideTheGzipLayer) {
    for (const auto& inner : inner_cases()) {
        const HttpResponse fixed = inner.response;
        Handler handler = [fixed](const HttpRequest&, HttpResponse& response) { response = fixed; };
        // gzip is outermost here, so it works on an answer that already has its CORS fields.
        const Handler layered = gzip_layer(cors_layer(handler));
        const Handler single = cors_gzip_layer(handler);
        for (const auto& request : requests()) {
            // Filled into a response that held an earlier answer, as a connection reuses it.
            HttpResponse expected = layered(request);
            HttpResponse got = inner_response(500, 300, "text/html");
            got.headers.add("vary", "stale");
            // The handler's assignment would overwrite leftovers, but an OPTIONS request is
            // answered without calling it. There only reset() stands between the old status, body
            // and vary field and the new answer.
            reset(got);
            single(request, got);
            EXPECT_EQ(describe(got), describe(expected))
                << inner.name << ", " << request.method << " " << request.headers.get("accept-encoding").value_or("-");
        }
    }
}
