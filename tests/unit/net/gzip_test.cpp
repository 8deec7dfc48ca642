/*
 * Checks how gzip is chosen and applied, from single decisions up to the whole layer. Tables of
 * cases feed accepts_gzip, which reads the request's headers, and gzip_eligible, which judges the
 * response. The compressor's output is then inflated again with zlib itself and compared with the
 * input. The last tests wrap a canned handler in cors_gzip_layer and look at the body and at the
 * exact list of values for each header the layer may touch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "../answer.hpp"
#include "net/gzip.hpp"
#include "net/router.hpp"

using namespace quiven;

namespace {

// The layer sends this as one field value, so tests that compare whole value lists expect a single
// entry here, not three.
constexpr const char* cors_vary = "origin, access-control-request-method, access-control-request-headers";

// Window bits 31 is 15 plus 16: the largest window, and a gzip wrapper required, so a raw deflate
// or zlib stream fails. The output buffer is fixed at 1 MiB (1 << 20 bytes) and inflate runs once
// with Z_FINISH, so a longer body would not reach Z_STREAM_END and the expectation would fail.
std::string gunzip(const std::string& data) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Collects the values in list order, matching names without regard to case. Comparing the whole
// vector catches a duplicated, missing or reordered field, which a lookup of one value could hide.
std::vector<std::string> all(const HeaderList& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

struct AcceptCase {
    const char* header;  // nullptr: no Accept-Encoding at all
    bool gzip;
};

class AcceptEncoding : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptEncoding, HonoursQualityValues) {
    HeaderList headers;
    // An empty string still adds a field, so the table tells a header that is present but empty
    // from one that is absent.
    if (GetParam().header != nullptr) headers.add("Accept-Encoding", GetParam().header);
    EXPECT_EQ(accepts_gzip(headers), GetParam().gzip) << (GetParam().header ? GetParam().header : "(none)");
}

// Any quality above zero accepts, even 0.001, while 0 and 0.000 refuse. An entry naming gzip beats
// `*` in either order: "gzip;q=0, *" and "*, gzip;q=0" are both false. In "gzip;q=abc, *" the
// first entry is dropped, so gzip counts as not named and `*` accepts it. 0.1234 is malformed
// because a quality value has at most three decimals.
INSTANTIATE_TEST_SUITE_P(Headers, AcceptEncoding,
                         ::testing::Values(AcceptCase{nullptr, false}, AcceptCase{"", false}, AcceptCase{"gzip", true},
                                           AcceptCase{"GZIP", true}, AcceptCase{"gzip, deflate, br", true},
                                           AcceptCase{"br, gzip", true}, AcceptCase{"deflate", false},
                                           AcceptCase{"identity", false}, AcceptCase{"gzip;q=0", false},
                                           AcceptCase{"gzip; q=0.000", false}, AcceptCase{"gzip;Q=0", false},
                                           AcceptCase{"gzip;q=0.001", true}, AcceptCase{"gzip;q=1.0", true},
                                           AcceptCase{"gzip ; q=0.5 , br", true},
                                           // `*` speaks for gzip only when gzip is not named.
                                           AcceptCase{"*", true}, AcceptCase{"*;q=0", false},
                                           AcceptCase{"br, *;q=0.1", true}, AcceptCase{"gzip;q=0, *", false},
                                           AcceptCase{"*, gzip;q=0", false}, AcceptCase{"*;q=0, gzip", true},
                                           // A malformed quality value discards that entry.
                                           AcceptCase{"gzip;q=2", false}, AcceptCase{"gzip;q=abc", false},
                                           AcceptCase{"gzip;q=0.1234", false}, AcceptCase{"gzip;q=abc, *", true},
                                           AcceptCase{"gzipx", false}, AcceptCase{"x-gzip2, deflate", false}));

// The first field does not offer gzip, so looking at that field alone would give false; the offers
// of both must be combined.
TEST(AcceptEncoding, ReadsEveryAcceptEncodingField) {
    HeaderList headers;
    headers.add("accept-encoding", "br");
    headers.add("Accept-Encoding", "gzip");
    EXPECT_TRUE(accepts_gzip(headers));
}

// The defaults give an eligible response once size reaches 32, so a test can change one property
// and know that it decided the result. A null content_type leaves the field out altogether.
HttpResponse body_of(std::size_t size, const char* content_type = "application/json") {
    HttpResponse r;
    r.body.assign(size, 'a');
    if (content_type != nullptr) r.headers.add("content-type", content_type);
    return r;
}

struct EligibleCase {
    const char* name;
    HttpResponse response;
    bool eligible;
};

class GzipEligibility : public ::testing::TestWithParam<EligibleCase> {};

TEST_P(GzipEligibility, DecidesFromTheResponse) { EXPECT_EQ(gzip_eligible(GetParam().response), GetParam().eligible); }

// The pair json32 and json31 pins the size limit: 32 bytes is compressed, 31 is not. SVG is
// accepted although other image types are refused, and "Image/JPEG" shows that the type is
// compared without regard to case. The cases from already_encoded on start from a 100-byte JSON
// body and change one thing.
std::vector<EligibleCase> eligibility_cases() {
    std::vector<EligibleCase> cases;
    cases.push_back({"json32", body_of(32), true});
    cases.push_back({"json31", body_of(31), false});
    cases.push_back({"empty", body_of(0), false});
    cases.push_back({"no_content_type", body_of(100, nullptr), true});
    cases.push_back({"text_plain", body_of(100, "text/plain; charset=utf-8"), true});
    cases.push_back({"svg", body_of(100, "image/svg+xml"), true});
    cases.push_back({"png", body_of(100, "image/png"), false});
    cases.push_back({"jpeg_upper", body_of(100, "Image/JPEG"), false});
    cases.push_back({"grpc", body_of(100, "application/grpc"), false});
    cases.push_back({"grpc_proto", body_of(100, "application/grpc+proto"), false});
    cases.push_back({"event_stream", body_of(100, "text/event-stream"), false});
    auto encoded = body_of(100);
    encoded.headers.add("Content-Encoding", "br");
    cases.push_back({"already_encoded", encoded, false});
    auto ranged = body_of(100);
    ranged.headers.add("content-range", "bytes 0-99/200");
    cases.push_back({"content_range", ranged, false});
    // A body is set even for these statuses, so it is the status and not the size that makes them
    // ineligible.
    for (unsigned status : {101u, 204u, 304u}) {
        auto r = body_of(100);
        r.status = status;
        cases.push_back({status == 101 ? "status101" : status == 204 ? "status204" : "status304", r, false});
    }
    auto not_found = body_of(100);
    not_found.status = 404;
    cases.push_back({"status404", not_found, true});
    auto upgrade = body_of(100);
    upgrade.websocket_upgrade = true;
    cases.push_back({"websocket_upgrade", upgrade, false});
    return cases;
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Responses, GzipEligibility, ::testing::ValuesIn(eligibility_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GzipCompress, ProducesAGzipMemberThatRoundTrips) {
    std::string data;
    // Repetitive input of about 134 kB, so the result must come out smaller, yet it fits the 1 MiB
    // buffer in gunzip.
    for (int i = 0; i < 5000; ++i) data += "{\"id\":" + std::to_string(i) + ",\"jsonrpc\":\"2.0\"}";
    auto compressed = gzip_compress(data);
    ASSERT_TRUE(compressed.has_value());
    ASSERT_GE(compressed->size(), 2u);
    // The two magic bytes of a gzip member. The cast matters where char is signed: 0x8b would
    // otherwise read as -117 and never equal 139.
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_LT(compressed->size(), data.size());
    EXPECT_EQ(gunzip(*compressed), data);
    // The per-thread deflater is reset between uses.
    auto again = gzip_compress("second body, shorter than the first one");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(gunzip(*again), "second body, shorter than the first one");
}

// The lambda keeps its own copy and returns a fresh one for each call, so whatever the layer
// changes leaves the test's `inner` intact for comparison.
Handler fixed(HttpResponse response) {
    return [response](const HttpRequest&) { return response; };
}

HttpRequest accepting(const char* accept_encoding) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/";
    if (accept_encoding != nullptr) r.headers.add("accept-encoding", accept_encoding);
    return r;
}

// The handler's content-length of 200 describes the plain body, so it must be gone once the body
// is compressed. The handler's own vary value stays first, followed by the CORS value and then
// accept-encoding, each as a separate field.
TEST(GzipLayer, CompressesForClientsThatAcceptGzip) {
    auto inner = body_of(200);
    inner.headers.add("content-length", "200");
    inner.headers.add("vary", "origin");
    auto response = test::answer_of(cors_gzip_layer(fixed(inner)), accepting("gzip"));

    EXPECT_EQ(gunzip(response.body), inner.body);
    EXPECT_EQ(all(response.headers, "content-encoding"), std::vector<std::string>{"gzip"});
    EXPECT_FALSE(response.headers.contains("content-length"));
    EXPECT_EQ(all(response.headers, "vary"), (std::vector<std::string>{"origin", cors_vary, "accept-encoding"}));
    EXPECT_EQ(response.headers.get("content-type"), std::optional<std::string_view>("application/json"));
}

TEST(GzipLayer, SendsPlainBodiesToOtherClientsButStillVaries) {
    auto inner = body_of(200);
    // The cast gives each element of the braced list the type const char*; a bare nullptr would
    // have another type and the list's type could not be deduced.
    for (const char* header : {static_cast<const char*>(nullptr), "gzip;q=0", "br"}) {
        auto response = test::answer_of(cors_gzip_layer(fixed(inner)), accepting(header));
        EXPECT_EQ(response.body, inner.body);
        EXPECT_FALSE(response.headers.contains("content-encoding"));
        // The same response would be compressed for another client, so a cache has to key on
        // Accept-Encoding even when this answer went out plain.
        EXPECT_EQ(all(response.headers, "vary"), (std::vector<std::string>{cors_vary, "accept-encoding"}));
    }
}

// At 31 bytes the body is plain whatever the client accepts, so the answer does not depend on
// Accept-Encoding and vary carries the CORS value alone.
TEST(GzipLayer, SkipsBodiesUnder32Bytes) {
    auto response = test::answer_of(cors_gzip_layer(fixed(body_of(31))), accepting("gzip"));
    EXPECT_EQ(response.body, std::string(31, 'a'));
    EXPECT_FALSE(response.headers.contains("content-encoding"));
    EXPECT_EQ(all(response.headers, "vary"), std::vector<std::string>{cors_vary});
}

// Even "identity", which names no real coding, counts as a content-encoding the handler has
// chosen: the layer neither compresses the body nor adds a second field.
TEST(GzipLayer, PassesAlreadyEncodedResponsesThrough) {
    auto inner = body_of(100);
    inner.headers.add("content-encoding", "identity");
    auto response = test::answer_of(cors_gzip_layer(fixed(inner)), accepting("gzip"));
    EXPECT_EQ(response.body, inner.body);
    EXPECT_EQ(all(response.headers, "content-encoding"), std::vector<std::string>{"identity"});
}

}  // namespace
