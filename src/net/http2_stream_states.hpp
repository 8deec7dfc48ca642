#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

namespace quiven {

// What the client may still send on each of its streams, judged from the headers of the
// frames it sends. nghttp2 forgets a stream once it closes (we keep no closed streams: they
// would cost memory for every stream a client ever opened), and then drops whatever comes
// for it without a word; a client that sends on a stream it ended, or opens one below the
// highest, is told so here instead. What is remembered stays small whatever the client does:
// a few ranges of stream ids, the streams open from its side, and the resets of the last
// moments.
//
// The caller owns the clock, so the policy is tested with time points of its own.
class Http2StreamStates {
public:
    using Clock = std::chrono::steady_clock;

    // What to do with a frame: hand it to nghttp2, or end the connection with that code.
    struct Verdict {
        std::uint32_t connection_error = 0;  // 0: pass the frame on
        bool pass() const { return connection_error == 0; }
    };

    static constexpr std::uint32_t protocol_error = 0x1;
    static constexpr std::uint32_t stream_closed = 0x5;
    static constexpr std::uint8_t data_frame = 0x0;
    static constexpr std::uint8_t headers_frame = 0x1;
    static constexpr std::uint8_t rst_stream_frame = 0x3;
    static constexpr std::uint8_t end_stream_flag = 0x1;

    // Frames on a stream the client reset are ignored for `client_reset_grace` (they may
    // have been sent before it decided); on one we reset, for `our_reset_grace` (the peer
    // learns of our reset a round trip late, with a window's worth of DATA perhaps on its
    // way). Past that they are the client's fault. At most `remembered_resets` of each are
    // kept; the oldest is forgotten first.
    Http2StreamStates(Clock::duration client_reset_grace, Clock::duration our_reset_grace,
                      std::size_t remembered_resets = 256)
        : client_reset_grace_(client_reset_grace),
          our_reset_grace_(our_reset_grace),
          remembered_resets_(remembered_resets) {}

    // A frame header from the client, in the order the client sent it. `now` is a time point,
    // or a callable giving one, called only for the frames whose verdict depends on time.
    template <class Now>
    Verdict on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, const Now& now) {
        // Stream 0 and even (server) ids are nghttp2's to refuse.
        if (stream_id == 0 || stream_id % 2 == 0) return {};
        const bool ends = (flags & end_stream_flag) != 0;
        switch (type) {
            case headers_frame:
                if (stream_id > highest_) {
                    open(stream_id, ends);
                    return {};
                }
                if (remote_open(stream_id)) {
                    // Trailers; nghttp2 checks they end the stream.
                    if (ends) erase_open(stream_id);
                    return {};
                }
                return closed_stream(stream_id, time_of(now), protocol_error);
            case data_frame:
                // DATA on an idle stream is nghttp2's to refuse.
                if (stream_id > highest_) return {};
                if (remote_open(stream_id)) {
                    if (ends) erase_open(stream_id);
                    return {};
                }
                // Every stream below the highest is closed, opened or not (RFC 9113 §5.1.1).
                return closed_stream(stream_id, time_of(now), stream_closed);
            case rst_stream_frame:
                if (stream_id > highest_) return {};
                erase_open(stream_id);
                remember(client_resets_, stream_id, time_of(now));
                return {};
            default: return {};
        }
    }

    // We sent RST_STREAM (a deadline, a refused stream, a stream error nghttp2 found).
    void on_reset_sent(std::uint32_t stream_id, Clock::time_point now) {
        erase_open(stream_id);
        remember(our_resets_, stream_id, now);
    }

    std::uint32_t highest() const { return highest_; }
    std::size_t remembered() const {
        return opened_.size() + open_.size() + client_resets_.size() + our_resets_.size();
    }

    // Beyond this many ranges of opened ids the two oldest are merged: an id that was never
    // opened may then be taken for a closed one, which ends the connection all the same.
    static constexpr std::size_t max_ranges = 64;
    // The streams open from the client's side are at most the concurrent ones nghttp2
    // allows, and those it ignores after our GOAWAY; past this the oldest counts as ended.
    static constexpr std::size_t max_open = 1024;

private:
    template <class Now>
    static Clock::time_point time_of(const Now& now) {
        if constexpr (std::is_invocable_v<const Now&>) {
            return now();
        } else {
            return now;
        }
    }

    struct Reset {
        std::uint32_t id;
        Clock::time_point at;
    };

    void open(std::uint32_t id, bool ends) {
        if (!opened_.empty() && opened_.back().second + 2 == id) {
            opened_.back().second = id;
        } else {
            if (opened_.size() == max_ranges) {
                opened_[1].first = opened_[0].first;
                opened_.erase(opened_.begin());
            }
            opened_.emplace_back(id, id);
        }
        highest_ = id;
        if (ends) return;
        if (open_.size() == max_open) open_.erase(open_.begin());
        // Ids only grow, so the list stays sorted.
        open_.push_back(id);
    }

    bool remote_open(std::uint32_t id) const { return std::binary_search(open_.begin(), open_.end(), id); }

    void erase_open(std::uint32_t id) {
        auto it = std::lower_bound(open_.begin(), open_.end(), id);
        if (it != open_.end() && *it == id) open_.erase(it);
    }

    bool was_opened(std::uint32_t id) const {
        return std::any_of(opened_.begin(), opened_.end(),
                           [id](const auto& range) { return range.first <= id && id <= range.second; });
    }

    void remember(std::deque<Reset>& resets, std::uint32_t id, Clock::time_point now) {
        if (resets.size() == remembered_resets_) resets.pop_front();
        resets.push_back(Reset{id, now});
    }

    // Whether `id` was reset within `grace` of `now`; older entries are dropped on the way.
    static bool recently_reset(std::deque<Reset>& resets, std::uint32_t id, Clock::time_point now,
                               Clock::duration grace) {
        while (!resets.empty() && now - resets.front().at > grace) resets.pop_front();
        return std::any_of(resets.begin(), resets.end(), [id](const Reset& r) { return r.id == id; });
    }

    // A frame on a stream that is closed from the client's side. `never_opened` is the
    // code when the client never opened that id.
    Verdict closed_stream(std::uint32_t id, Clock::time_point now, std::uint32_t never_opened) {
        if (recently_reset(our_resets_, id, now, our_reset_grace_)) return {};
        if (recently_reset(client_resets_, id, now, client_reset_grace_)) return {};
        return Verdict{was_opened(id) ? stream_closed : never_opened};
    }

    Clock::duration client_reset_grace_;
    Clock::duration our_reset_grace_;
    std::size_t remembered_resets_;
    std::uint32_t highest_ = 0;
    // Ranges [first, last] of the odd ids the client opened, oldest first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> opened_;
    // Streams whose client side is still open (no END_STREAM, no reset), sorted.
    std::vector<std::uint32_t> open_;
    std::deque<Reset> client_resets_;
    std::deque<Reset> our_resets_;
};

}  // namespace quiven
