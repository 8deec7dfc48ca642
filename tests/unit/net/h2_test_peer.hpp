/*
 * Plays the client's part by wrapping an nghttp2 session that does no I/O of its own. Requests,
 * resets, pings and settings are only queued; their bytes appear when output() is called. Bytes
 * given to input() run the static callbacks, which find the peer through the session's user
 * pointer and collect each answer by stream id. Input can itself queue replies such as
 * acknowledgements and window updates, so a test keeps moving bytes both ways until the answer it
 * wants is there.
 */
#pragma once

// An nghttp2 client session in memory, for tests of the server's HTTP/2 side: what it sends
// is taken with output(), what the server sends goes in with input(). The codec tests drive
// it directly; the connection tests put it on a socket.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiven::test {

// A drain with no limit on the bytes it may take from the codec.
inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct PeerResponse {
    // Stays 0 until a :status field arrives, so 0 means no answer has begun.
    unsigned status = 0;
    FieldList headers;
    std::string body;
    bool closed = false;
    // The stream's close code: NO_ERROR for an answered stream, else the reset code.
    std::uint32_t close_code = 0;

    // Compares exactly and returns the first match. HTTP/2 field names travel in lower case, so
    // ask for "content-type", not "Content-Type".
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k == name) return v;
        }
        return std::nullopt;
    }
};

class H2Peer {
public:
    // The session copies the callback table, so the table can be freed at once. SETTINGS is queued
    // here because it must be the client's first frame; nghttp2 puts the connection preface before
    // it on the first output().
    explicit H2Peer(std::vector<nghttp2_settings_entry> settings = {}) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Peer::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Peer::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Peer::on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Peer::on_frame);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    // The session goes first, while the bodies its data sources point to are still alive; members
    // are destroyed after this body has run.
    ~H2Peer() { nghttp2_session_del(session_); }
    // The session holds `this` as its user pointer, so a copied or moved peer would leave the
    // callbacks writing to the old object.
    H2Peer(const H2Peer&) = delete;
    H2Peer& operator=(const H2Peer&) = delete;

    // With `finish` false the body is sent but the stream never ends.
    std::int32_t submit(std::string method, std::string body = "", FieldList extra = {}, bool finish = true,
                        std::string path = "/") {
        FieldList fields = {{":method", std::move(method)},
                            {":path", std::move(path)},
                            {":scheme", "http"},
                            {":authority", "test:8899"}};
        // Extra fields go after the four pseudo-header fields, since HTTP/2 requires those to come
        // before the regular ones.
        fields.insert(fields.end(), extra.begin(), extra.end());
        // These entries only point into `fields`. With no NO_COPY flag nghttp2 copies names and
        // values while submitting, so both locals may end with this call.
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // On the heap because nghttp2 keeps the pointer and reads the body later, during output(),
        // after this method has returned.
        auto source = std::make_unique<Body>(Body{std::move(body), 0, finish});
        nghttp2_data_provider provider{};
        provider.source.ptr = source.get();
        provider.read_callback = &H2Peer::read_body;
        // Without a provider the request ends with its HEADERS frame. An empty body with `finish`
        // false still needs one, or the stream would end at once.
        const bool has_body = !source->data.empty() || !finish;
        std::int32_t id =
            nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
        bodies_.push_back(std::move(source));
        // Creates an empty entry so that response(id) works before the server has answered; at()
        // throws for an id that has none.
        responses_[id];
        return id;
    }

    void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
    void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
    void settings(std::vector<nghttp2_settings_entry> entries) {
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
    }

    // Each chunk is valid only until the next mem_send call, so it is copied out. Zero means
    // nothing is left to send; an error ends the loop in the same way. Sending a queued reset also
    // closes the stream, so on_close can run from here as well as from input().
    std::string output() {
        std::string out;
        for (;;) {
            const std::uint8_t* chunk = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &chunk);
            if (n <= 0) return out;
            out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        }
    }

    void input(std::string_view bytes) {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
            // Stays set: later input that nghttp2 accepts does not clear it.
            broken_ = true;
        }
    }

    const PeerResponse& response(std::int32_t id) const { return responses_.at(id); }
    const std::map<std::int32_t, PeerResponse>& responses() const { return responses_; }
    std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
    // How many body bytes the server lets us send on the connection right now.
    std::int32_t connection_window() const { return nghttp2_session_get_remote_window_size(session_); }
    // The server sent something nghttp2 could not accept.
    bool broken() const { return broken_; }

private:
    struct Body {
        std::string data;
        // Counts the bytes already handed to nghttp2; it never passes data.size().
        std::size_t offset;
        bool finish;
    };

    static H2Peer& self(void* p) { return *static_cast<H2Peer*>(p); }

    // Called once for each field. Repeated names are kept as separate entries in arrival order,
    // and a later :status replaces an earlier one, as when a final answer follows an interim one.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
        auto& r = self(p).responses_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            r.status = static_cast<unsigned>(std::stoul(v));
        } else {
            r.headers.emplace_back(n, v);
        }
        return 0;
    }

    // Appends because one body may arrive over many calls, split by DATA frames and by how the
    // test cuts the input.
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* p) {
        self(p).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
        auto& r = self(p).responses_[id];
        r.closed = true;
        r.close_code = code;
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
        if (frame->hd.type == NGHTTP2_GOAWAY) self(p).goaway_code_ = frame->goaway.error_code;
        return 0;
    }

    // Copies what fits and marks the end together with the last bytes. With 20000 bytes and a
    // length of 16384, the first call copies 16384, the second copies 3616 and sets EOF. If
    // `finish` is false, EOF is never set, and once the data is used up the deferred result keeps
    // the stream open without sending more.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* body = static_cast<Body*>(source->ptr);
        std::size_t n = std::min(length, body->data.size() - body->offset);
        if (n == 0 && !body->finish) return NGHTTP2_ERR_DEFERRED;
        std::memcpy(buf, body->data.data() + body->offset, n);
        body->offset += n;
        if (body->offset == body->data.size() && body->finish) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, PeerResponse> responses_;
    // Held by pointer so that a Body keeps its address when the vector grows; entries stay until
    // the peer is destroyed.
    std::vector<std::unique_ptr<Body>> bodies_;
    std::optional<std::uint32_t> goaway_code_;
    bool broken_ = false;
};

}  // namespace quiven::test
