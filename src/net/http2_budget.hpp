#pragma once

#include <atomic>
#include <cstddef>

#include "net/limits.hpp"

namespace quiven {

// The bytes every HTTP/2 connection of one server holds for its peers: request bodies not
// yet whole and answers waiting for the peer's window. Each connection's codec charges its
// own total here (once per call into it, never per byte) and takes it all back when it ends,
// so the count returns to zero with the connections. Past the limit, codecs stop taking
// what would grow it (see Http2Codec). Shared by the worker threads; no lock.
class Http2Budget {
public:
    // Not explicit: a ServerContext built from a braced list leaves its budget to this.
    Http2Budget() : Http2Budget(limits::http2_process_budget_bytes) {}
    explicit Http2Budget(std::size_t limit_bytes) : limit_(limit_bytes) {}
    Http2Budget(const Http2Budget&) = delete;
    Http2Budget& operator=(const Http2Budget&) = delete;

    void charge(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void credit(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    std::atomic<std::size_t> held_{0};
    const std::size_t limit_;
};

}  // namespace quiven
