#pragma once

#include <cstddef>
#include <cstdint>

#include <nghttp2/nghttp2.h>

namespace quiven {

// The memory of one nghttp2 session. A stream's objects (its state, the frames queued for
// its answer, a copy of the answer's fields) are small and come and go with every request;
// freed blocks of up to 2 KiB wait in lists by size for the next ones instead of going back
// to malloc, up to 64 KiB per session. Larger blocks come from malloc each time. Must
// outlive the session it serves; not thread-safe, as a session is not.
class Http2Memory {
public:
    Http2Memory();
    ~Http2Memory();
    Http2Memory(const Http2Memory&) = delete;
    Http2Memory& operator=(const Http2Memory&) = delete;

    // What nghttp2_session_server_new3 takes; points to this object.
    nghttp2_mem* mem() { return &mem_; }

    void* allocate(std::size_t size);
    void release(void* pointer);
    void* reallocate(void* pointer, std::size_t size);

    // Bytes in the waiting lists, headers included.
    std::size_t kept_bytes() const { return kept_bytes_; }

    static constexpr std::size_t class_count = 7;  // 32 bytes to 2 KiB, doubling
    static constexpr std::size_t kept_limit = 64 * 1024;

private:
    struct Free {
        Free* next;
    };
    nghttp2_mem mem_;
    Free* free_[class_count] = {};
    std::size_t kept_bytes_ = 0;
};

}  // namespace quiven
