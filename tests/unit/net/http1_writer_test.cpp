/*
 * Holds append_response to the exact bytes Boost.Beast would produce. Each case describes one
 * response; the test builds it once as an HttpResponse for the direct writer and once as a Beast
 * message, and the two outputs must match byte for byte, field order and framing included.
 * Refusals are compared with literal text instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http1_writer.hpp"

using namespace quiven;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const std::string ok_body = R"({"jsonrpc":"2.0","result":1,"id":1})";

// Answers of the direct writer against Beast's own serializer, for the response shapes
// the application produces and for the corners of Beast's field rules.
struct WriterCase {
    const char* name;
    unsigned status;
    // Order and repeats matter, since both writers receive the fields in this sequence.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Beast's notation: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version = 11;
    // Set for an answer to a HEAD request: the framing fields still describe `body`, but no body
    // bytes are written.
    bool head = false;
    bool keep_alive = true;
};

std::string beast_bytes(const WriterCase& c) {
    http::response<http::string_body> message;
    message.version(c.version);
    message.result(c.status);
    HeaderList headers;
    for (const auto& [n, v] : c.headers) {
        // insert() keeps repeated fields and places a new one right after the last field of the
        // same name, ignoring case. The order of the output can therefore differ from the order of
        // the case. The HeaderList copy serves only the lookups below.
        message.insert(n, v);
        headers.add(n, v);
    }
    // Such statuses get neither framing fields nor body, which is why the text "ignored" of
    // switching_101 must not appear.
    const bool bodiless = status_has_no_body(c.status);
    if (!bodiless) {
        const bool gzip = headers.get("content-encoding") == std::optional<std::string_view>("gzip");
        // Chunked framing needs HTTP/1.1, so gzip_http10 gets Content-Length: 40 instead. Setting
        // the length replaces one the response already had: own_content_length says 99 but goes
        // out as 3 for "abc".
        if (gzip && !headers.contains("content-length") && c.version >= 11) {
            message.chunked(true);
        } else {
            message.content_length(c.body.size());
        }
        if (!c.head) message.body() = c.body;
    }
    // Comes after the framing so that a Connection field added here follows Content-Length or
    // Transfer-Encoding. HTTP/1.1 needs the field only to close, HTTP/1.0 only to stay open.
    message.keep_alive(c.keep_alive);
    http::serializer<false, http::string_body> serializer{message};
    // Makes the header come out apart from the body, so the loop can stop right after it.
    // Otherwise gzip_head, which is chunked, would also write the closing chunk.
    serializer.split(c.head || bodiless);
    std::string out;
    boost::system::error_code ec;
    // Each next() offers buffers, and consume() tells the serializer they were taken; without it
    // the same bytes would be offered again and the loop would not end.
    do {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
    } while (!ec && ((c.head || bodiless) ? !serializer.is_header_done() : !serializer.is_done()));
    return out;
}

class ResponseWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ResponseWriter, WritesWhatBeastsSerializerWrites) {
    const WriterCase& c = GetParam();
    HttpResponse response;
    response.status = c.status;
    for (const auto& [n, v] : c.headers) response.headers.add(n, v);
    response.body = c.body;
    // Text already in the buffer must survive, because the writer appends to it.
    std::string out = "kept";
    append_response(out, response, c.version, c.head, c.keep_alive);
    EXPECT_EQ(out, "kept" + beast_bytes(c));
}

const std::vector<std::pair<std::string, std::string>> cors_json = {
    {"content-type", "application/json"},
    {"access-control-allow-origin", "*"},
    {"vary", "origin, access-control-request-method, access-control-request-headers"}};
// The two vary fields differ in case and stand apart, so a match requires the writer to bring them
// together as Beast does: accept-encoding, then origin, ahead of content-encoding.
const std::vector<std::pair<std::string, std::string>> cors_gzip = {{"content-type", "application/json"},
                                                                    {"vary", "accept-encoding"},
                                                                    {"content-encoding", "gzip"},
                                                                    {"access-control-allow-origin", "*"},
                                                                    {"Vary", "origin"}};

// More fields than the direct writer orders itself, with names repeated far apart.
std::vector<std::pair<std::string, std::string>> many_fields() {
    // Every third field, from 0 to 39, is a Vary: 14 of them among 26 distinct names. Since the
    // first field is a Vary, Beast's order puts all 14 at the front, then x-f1, x-f2, x-f4 and so
    // on.
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 40; ++i)
        fields.emplace_back(i % 3 == 0 ? "Vary" : "x-f" + std::to_string(i), std::to_string(i));
    return fields;
}

// Members left out at the end of a case take their defaults: HTTP/1.1, not HEAD, connection kept
// open. The own_ cases give the response a framing or connection field of its own, to check how it
// combines with what the writer sets.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseWriter,
    ::testing::Values(
        WriterCase{"json", 200, cors_json, ok_body},
        WriterCase{"json_close", 200, cors_json, ok_body, 11, false, false},
        WriterCase{"http10_close", 200, cors_json, ok_body, 10, false, false},
        WriterCase{"http10_keep_alive", 200, cors_json, ok_body, 10, false, true},
        WriterCase{"head", 200, cors_json, ok_body, 11, true},
        WriterCase{"empty_404", 404, {{"access-control-allow-origin", "*"}}, ""},
        WriterCase{"allow_405", 405, {{"allow", "GET,HEAD"}, {"vary", "origin"}}, ""},
        WriterCase{"gzip_chunked_repeated_vary", 200, cors_gzip, std::string(300, 'z')},
        WriterCase{"gzip_empty_body", 200, cors_gzip, ""},
        WriterCase{"gzip_head", 200, cors_gzip, std::string(40, 'z'), 11, true},
        WriterCase{"gzip_http10", 200, cors_gzip, std::string(40, 'z'), 10},
        WriterCase{"switching_101", 101, {{"upgrade", "websocket"}}, "ignored"},
        WriterCase{"no_content_204", 204, {}, ""}, WriterCase{"not_modified_close", 304, {}, "", 11, false, false},
        WriterCase{"unknown_status", 299, {}, "x"},
        WriterCase{"value_white_space", 200, {{"x-pad", " \tpadded\t "}, {"x-empty", ""}}, "b"},
        WriterCase{"many_fields", 200, many_fields(), "m"},
        WriterCase{"own_content_length", 200, {{"Content-Length", "99"}}, "abc"},
        WriterCase{"own_connection", 200, {{"connection", "keep-alive, upgrade"}}, "abc", 11, true, false},
        WriterCase{"own_transfer_encoding", 200, {{"transfer-encoding", "gzip"}, {"content-encoding", "gzip"}}, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both refusals go into one string, which also shows that the second is appended after the first.
// Content-Length: 0 tells the client that no body follows.
TEST(Refusal, IsAnEmptyAnswerThatClosesTheConnection) {
    std::string out;
    append_refusal(out, 400);
    append_refusal(out, 431);
    EXPECT_EQ(out,
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
