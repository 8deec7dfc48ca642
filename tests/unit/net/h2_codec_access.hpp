#pragma once

// Takes a request out of an Http2Codec and answers it later, in any order: the tests that
// watch the order of answers, the body budget while a request is held, or a codec after a
// failure. The server answers in place through answer_ready().

#include <cstdint>
#include <optional>
#include <utility>

#include "handlers/http_types.hpp"
#include "net/http2_codec.hpp"
#include "net/http2_messages.hpp"

namespace quiven {

struct Http2CodecTestAccess {
    struct Request {
        std::int32_t stream_id = 0;
        HttpRequest request;
    };

    // The next request whose stream has ended, oldest first. Its body leaves the codec, and so
    // its bytes no longer count against the connection's budget.
    static std::optional<Request> next_request(Http2Codec& codec) {
        if (codec.busy_) return std::nullopt;
        Http2Codec::Stream* stream = codec.take_ready();
        if (stream == nullptr) return std::nullopt;
        Request out{stream->id, std::move(stream->request)};
        stream->request = HttpRequest();
        codec.forget_body_bytes(out.request.body.size());
        codec.give_back_window();
        return out;
    }

    // The answer on `stream_id`; ignored if that stream is gone or answered.
    static void respond(Http2Codec& codec, std::int32_t stream_id, HttpResponse response) {
        if (codec.busy_) return;
        Http2Codec::Stream* stream = codec.find(stream_id);
        if (stream == nullptr || stream->answered) return;
        codec.now_known_ = false;
        stream->response = http2_response(std::move(response));
        codec.submit(*stream);
    }
};

}  // namespace quiven
