#include "net/http2_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace quiven;

namespace {

void fill(void* p, std::size_t n, char c) { std::memset(p, c, n); }

bool holds(const void* p, std::size_t n, char c) {
    const auto* bytes = static_cast<const char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != c) return false;
    }
    return true;
}

}  // namespace

// Through the table nghttp2 calls: every size, pooled or not, is usable, aligned as malloc
// aligns, and keeps its bytes across a reallocation that grows or shrinks it.
TEST(Http2Memory, BlocksOfEverySizeAreUsableAndKeepTheirBytes) {
    Http2Memory memory;
    nghttp2_mem* mem = memory.mem();
    for (std::size_t size : {1u, 31u, 32u, 33u, 200u, 2048u, 2049u, 70000u}) {
        void* p = mem->malloc(size, mem->mem_user_data);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        fill(p, size, 'a');
        for (std::size_t to : {size / 2 + 1, size * 3, size + 5000}) {
            void* q = mem->realloc(p, to, mem->mem_user_data);
            ASSERT_NE(q, nullptr);
            EXPECT_TRUE(holds(q, std::min(size, to), 'a')) << size << " -> " << to;
            fill(q, to, 'a');
            p = q;
            size = to;
        }
        mem->free(p, mem->mem_user_data);
    }
    mem->free(nullptr, mem->mem_user_data);
    void* fresh = mem->realloc(nullptr, 40, mem->mem_user_data);
    ASSERT_NE(fresh, nullptr);
    mem->free(fresh, mem->mem_user_data);
}

// A block taken again from a waiting list comes zeroed from calloc, and a count times a
// size that overflows is refused rather than wrapped.
TEST(Http2Memory, CallocZeroesReusedBlocksAndRefusesOverflow) {
    Http2Memory memory;
    nghttp2_mem* mem = memory.mem();
    void* dirty = mem->malloc(100, mem->mem_user_data);
    fill(dirty, 100, 'x');
    mem->free(dirty, mem->mem_user_data);
    ASSERT_GT(memory.kept_bytes(), 0u);
    void* clean = mem->calloc(10, 10, mem->mem_user_data);
    EXPECT_EQ(clean, dirty);  // the same block, from its list
    EXPECT_TRUE(holds(clean, 100, '\0'));
    mem->free(clean, mem->mem_user_data);
    EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);
}

// Freed blocks wait up to the limit and no further; the rest go back to malloc.
TEST(Http2Memory, WaitingBlocksStayUnderTheLimit) {
    Http2Memory memory;
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(memory.allocate(1000));
    for (void* p : blocks) memory.release(p);
    EXPECT_GT(memory.kept_bytes(), Http2Memory::kept_limit / 2);
    EXPECT_LE(memory.kept_bytes(), Http2Memory::kept_limit);
    void* big = memory.allocate(100000);
    const std::size_t before = memory.kept_bytes();
    memory.release(big);
    EXPECT_EQ(memory.kept_bytes(), before);  // too large to wait
}
