/*
 * Decides whether a response body may be gzipped and does it in memory with zlib. The path ends in
 * `apply_gzip`: its caller judges eligibility beforehand from status, size and headers, then the
 * request's Accept-Encoding is parsed entry by entry, and only then is the body compressed.
 * Malformed entries are skipped, and a zlib failure leaves the body as it was, so neither turns
 * into an error for the client. The only state kept between calls is one zlib stream per thread.
 */
#include "net/gzip.hpp"

#include <utility>

#include <zlib.h>

namespace quiven {
namespace {

bool starts_with_icase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A quality value in thousandths: "0", "0.5", "1", "1.000"; nothing when malformed.
std::optional<int> parse_qvalue(std::string_view v) {
    // At most three decimals pass, so `scale` is still 1 or more for each digit used. "0.125"
    // gives 100 + 20 + 5 = 125, "0." gives 0, and "1.001" is refused because it exceeds 1.
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    const int whole = v[0] - '0';
    if (v.size() == 1) return whole * 1000;
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    int fraction = 0;
    int scale = 100;
    for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        fraction += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && fraction != 0) return std::nullopt;
    return whole * 1000 + fraction;
}

struct CodingEntry {
    std::string_view coding;
    int quality = 1000;
};

// Splits one list element at its semicolons: "gzip;q=0.5" gives coding "gzip" and quality 500.
// Without a q parameter the quality stays 1000; other parameters are ignored, and of several q
// values the last one counts. A malformed q drops the whole entry.
std::optional<CodingEntry> parse_entry(std::string_view item) {
    CodingEntry entry;
    auto semi = item.find(';');
    entry.coding = trim_ows(item.substr(0, semi));
    while (semi != std::string_view::npos) {
        item = item.substr(semi + 1);
        semi = item.find(';');
        std::string_view param = trim_ows(item.substr(0, semi));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            auto q = parse_qvalue(trim_ows(param.substr(2)));
            if (!q) return std::nullopt;
            entry.quality = *q;
        }
    }
    if (entry.coding.empty()) return std::nullopt;
    return entry;
}

bool excluded_content_type(std::string_view type) {
    // What our own JSON answers carry, settled without the prefix tests.
    if (type == "application/json") return false;
    // A prefix test, so types with a suffix or parameters after this name are excluded too.
    if (starts_with_icase(type, "application/grpc")) return true;
    if (starts_with_icase(type, "text/event-stream")) return true;
    // SVG is XML text and shrinks well, unlike the usual image formats, which are compressed
    // already.
    return starts_with_icase(type, "image/") && !starts_with_icase(type, "image/svg+xml");
}

// Deflate state is large to set up; each worker thread keeps one and resets it.
class Deflater {
public:
    // Window bits 31 are zlib's largest window (15) plus 16, which selects the gzip wrapper
    // instead of the zlib one. If this fails, `ok_` stays false and every `compress` on this
    // object returns nothing.
    Deflater() { ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&stream_);
    }
    // A copy would share zlib's internal state, and both destructors would free it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::optional<std::string> compress(std::string_view data) {
        if (!ok_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
        // Room for the worst case, so a single `deflate` call with Z_FINISH can complete; any
        // result but Z_STREAM_END counts as failure.
        std::string out(deflateBound(&stream_, static_cast<uLong>(data.size())), '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(data.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
        out.resize(stream_.total_out);
        return out;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

bool accepts_gzip(const HeaderList& request_headers) {
    std::optional<int> gzip_quality;
    std::optional<int> any_quality;
    for (const auto& [name, value] : request_headers) {
        if (!iequals(name, "accept-encoding")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto entry = parse_entry(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (!entry) continue;
            if (iequals(entry->coding, "gzip")) {
                gzip_quality = std::max(gzip_quality.value_or(0), entry->quality);
            } else if (entry->coding == "*") {
                any_quality = std::max(any_quality.value_or(0), entry->quality);
            }
        }
    }
    // "gzip;q=0, *" ends here with 0 and is refused, although `*` alone would have given 1000.
    // Repeated gzip entries, even across header fields, count with their highest quality.
    if (gzip_quality) return *gzip_quality > 0;
    return any_quality.value_or(0) > 0;
}

// `content_type` is a view, not a copy: use the result before the header list changes.
GzipFields gzip_fields(const HeaderList& response_headers) {
    GzipFields fields;
    for (const auto& [name, value] : response_headers) {
        if (!fields.encoded && iequals(name, "content-encoding")) fields.encoded = true;
        if (!fields.ranged && iequals(name, "content-range")) fields.ranged = true;
        if (!fields.content_type && iequals(name, "content-type")) fields.content_type = value;
    }
    return fields;
}

bool gzip_eligible(const HttpResponse& response, const GzipFields& fields) {
    if (response.websocket_upgrade) return false;
    if (status_has_no_body(response.status)) return false;
    if (response.body.size() < gzip_min_body_bytes) return false;
    if (fields.encoded || fields.ranged) return false;
    return !fields.content_type || !excluded_content_type(*fields.content_type);
}

bool gzip_eligible(const HttpResponse& response) { return gzip_eligible(response, gzip_fields(response.headers)); }

std::optional<std::string> gzip_compress(std::string_view data) {
    // `avail_in` is a 32-bit count on the usual platforms; a longer input would be cut short by
    // the cast.
    if (data.size() > 0xffffffffu) return std::nullopt;
    thread_local Deflater deflater;
    return deflater.compress(data);
}

void apply_gzip(const HttpRequest& request, HttpResponse& response, bool eligible) {
    if (!eligible) return;
    // The answer depends on Accept-Encoding whether or not this client gets gzip.
    response.headers.add("vary", "accept-encoding");
    if (!accepts_gzip(request.headers)) return;
    auto compressed = gzip_compress(response.body);
    if (!compressed) return;
    response.body = std::move(*compressed);
    // The old length described the uncompressed body.
    response.headers.remove("content-length");
    response.headers.add("content-encoding", "gzip");
}

}  // namespace quiven
