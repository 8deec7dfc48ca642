/*
 * Translates between HTTP/2 header fields and the application's request and response types.
 * Incoming fields are folded into an `HttpRequest` one at a time; an outgoing response is first
 * stripped of any WebSocket upgrade, then walked field by field into a callback. Names or digits
 * that need rewriting live in the caller's `Http2FieldStorage`, so the emitted views outlast the
 * walk.
 */
#include "net/http2_messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace quiven {

namespace {

// Fields that describe one HTTP/1.1 hop; an HTTP/2 peer treats a message carrying them as malformed.
constexpr std::array<std::string_view, 6> connection_specific_fields = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower_case(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
}

}  // namespace

// Called once per field, in arrival order. A Host field is kept only if no host is stored yet, so
// a second one is ignored. Pseudo-headers not named here are dropped.
void add_http2_request_field(HttpRequest& request, std::string_view name, std::string_view value) {
    if (name == ":method") {
        request.method = value;
    } else if (name == ":path") {
        request.target = value;
    } else if (name == ":authority") {
        request.headers.set("host", value);
    } else if (name.starts_with(':')) {
        // :scheme says nothing the application uses.
    } else if (name == "host") {
        // :authority takes precedence over a Host field sent next to it.
        if (!request.headers.contains("host")) request.headers.add(name, value);
    } else {
        request.headers.add(name, value);
    }
}

HttpResponse http2_response(HttpResponse response) {
    if (!response.websocket_upgrade) return response;
    HttpResponse refusal =
        text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    // Keep what the layers added (CORS, Vary) and drop what belonged to the handshake.
    for (const auto& [name, value] : response.headers) {
        std::string lower = lower_case(name);
        // These describe the handshake or the replaced body; an old length would not match the
        // refusal's text.
        if (lower == "content-type" || lower == "content-length" || lower.starts_with("sec-websocket-") ||
            lower == "upgrade" || lower == "connection") {
            continue;
        }
        refusal.headers.add(name, value);
    }
    return refusal;
}

void visit_http2_response_fields(const HttpResponse& response, Http2FieldStorage& storage,
                                 FunctionRef<void(std::string_view name, std::string_view value)> emit) {
    // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
    // cannot run out of room and `ec` needs no check.
    auto digits = [](std::array<char, 20>& into, std::uint64_t n) {
        auto [end, ec] = std::to_chars(into.data(), into.data() + into.size(), n);
        return std::string_view(into.data(), static_cast<std::size_t>(end - into.data()));
    };
    emit(":status", digits(storage.status, response.status));
    // Ends the life of the names lower-cased for the previous response, so its views must no
    // longer be in use.
    storage.lowered.clear();
    bool encoded = false;
    for (const auto& [name, value] : response.headers) {
        std::string_view field = name;
        // Our own handlers write their names in lower case already: copied only when not.
        if (std::any_of(field.begin(), field.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            // The view points into the deque, whose elements stay put as more are appended; a
            // vector could move them and leave earlier views dangling.
            field = storage.lowered.emplace_back(lower_case(field));
        }
        if (field == "content-encoding") encoded = true;
        // A length set by the handler is always dropped here; the one sent is computed from the
        // body below.
        if (field == "content-length" || std::find(connection_specific_fields.begin(), connection_specific_fields.end(),
                                                   field) != connection_specific_fields.end()) {
            continue;
        }
        emit(field, value);
    }
    // This does not depend on the request method, so a HEAD answer with a 120-byte body still
    // announces 120 although no DATA follows.
    if (!encoded && !status_has_no_body(response.status)) {
        emit("content-length", digits(storage.length, response.body.size()));
    }
}

// An empty body counts as none, so even a 200 answer to GET can consist of headers alone.
bool http2_response_has_body(std::string_view method, const HttpResponse& response) {
    return method != "HEAD" && !status_has_no_body(response.status) && !response.body.empty();
}

}  // namespace quiven
