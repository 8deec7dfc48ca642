#pragma once

#include <sched.h>

#include <cstddef>

namespace quiven {

// The processor the calling thread runs on at this moment (0 when the system cannot say).
// Data kept per processor and picked by it is touched by one core at a time, whatever
// the number of threads and however often they come and go; a thread that moves to
// another core meanwhile only shares for a moment, so everything indexed by it must still
// be safe to share (atomic, or under its own lock). Cheap: glibc reads it from the
// restartable-sequence area the kernel keeps per thread.
inline std::size_t cpu_slot() noexcept {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::size_t>(cpu);
}

}  // namespace quiven
