/*
 * Serves nghttp2's four allocator callbacks from per-session free lists backed by malloc. The
 * callbacks carry the object's own address as user data and land in `allocate()`, `release()` and
 * `reallocate()`. A hidden header in front of each block records its class and capacity, so
 * release and growth need only the pointer. The lists and `kept_bytes_` are shared by these calls
 * and must change together.
 */
#include "net/http2_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quiven {

namespace {

// Each block starts with this header, which keeps what follows aligned as malloc aligns.
struct alignas(std::max_align_t) Header {
    std::size_t size_class;  // below class_count, or `unpooled`
    std::size_t capacity;    // usable bytes after the header
};
constexpr std::size_t unpooled = std::numeric_limits<std::size_t>::max();
constexpr std::size_t smallest = 32;

std::size_t class_capacity(std::size_t size_class) { return smallest << size_class; }

// Picks the smallest class that fits: 33 bytes skips the 32-byte class and gets class 1 (64
// bytes), while 2049 passes the last class and is unpooled. Size 0 lands in class 0, so it still
// gets a real block.
std::size_t class_of(std::size_t size) {
    std::size_t c = 0;
    while (c < Http2Memory::class_count && class_capacity(c) < size) ++c;
    return c < Http2Memory::class_count ? c : unpooled;
}

Header* header_of(void* pointer) { return static_cast<Header*>(pointer) - 1; }

Http2Memory& self(void* user_data) { return *static_cast<Http2Memory*>(user_data); }

}  // namespace

Http2Memory::Http2Memory()
    : mem_{this, [](std::size_t size, void* user_data) { return self(user_data).allocate(size); },
           [](void* pointer, void* user_data) { self(user_data).release(pointer); },
           [](std::size_t count, std::size_t size, void* user_data) -> void* {
               // The product could wrap and yield a block smaller than the caller asked for, so
               // the division tests it first.
               if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
               void* pointer = self(user_data).allocate(count * size);
               // A recycled block still holds its former contents, including the list link, so
               // zeroing cannot be skipped.
               if (pointer != nullptr) std::memset(pointer, 0, count * size);
               return pointer;
           },
           [](void* pointer, std::size_t size, void* user_data) { return self(user_data).reallocate(pointer, size); }} {
}

Http2Memory::~Http2Memory() {
    for (Free*& list : free_) {
        while (list != nullptr) {
            // The link lives inside the block being freed, so it is read first.
            Free* next = list->next;
            std::free(header_of(list));
            list = next;
        }
    }
}

void* Http2Memory::allocate(std::size_t size) {
    const std::size_t size_class = class_of(size);
    if (size_class != unpooled && free_[size_class] != nullptr) {
        Free* block = free_[size_class];
        free_[size_class] = block->next;
        kept_bytes_ -= sizeof(Header) + class_capacity(size_class);
        return block;
    }
    const std::size_t capacity = size_class == unpooled ? size : class_capacity(size_class);
    // Only an unpooled size can be large enough for the header to overflow the sum.
    if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
    if (header == nullptr) return nullptr;
    header->size_class = size_class;
    header->capacity = capacity;
    return header + 1;
}

void Http2Memory::release(void* pointer) {
    if (pointer == nullptr) return;
    Header* header = header_of(pointer);
    const std::size_t block_bytes = sizeof(Header) + header->capacity;
    // The header counts towards the limit too, and a block that would cross it goes back to
    // malloc.
    if (header->size_class == unpooled || kept_bytes_ + block_bytes > kept_limit) {
        std::free(header);
        return;
    }
    auto* block = static_cast<Free*>(pointer);
    block->next = free_[header->size_class];
    free_[header->size_class] = block;
    kept_bytes_ += block_bytes;
}

void* Http2Memory::reallocate(void* pointer, std::size_t size) {
    if (pointer == nullptr) return allocate(size);
    Header* header = header_of(pointer);
    // Shrinking, or growing within the class, stays in place: a 40-byte request owns 64 bytes and
    // can grow to 64 without a copy.
    if (size <= header->capacity) return pointer;
    void* moved = allocate(size);
    if (moved == nullptr) return nullptr;  // the old block stays valid, as realloc leaves it
    std::memcpy(moved, pointer, std::min(size, header->capacity));
    release(pointer);
    return moved;
}

}  // namespace quiven
