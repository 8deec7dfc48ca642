#pragma once

#include <chrono>

namespace quiven {

// A token bucket for the stream resets one HTTP/2 client may send: `burst` at once, then
// `rate_per_second` refilled as time passes. The caller owns the clock, so the policy is
// tested with time points of its own.
class ResetLimiter {
public:
    using Clock = std::chrono::steady_clock;

    ResetLimiter(double burst, double rate_per_second, Clock::time_point now)
        : burst_(burst), rate_per_second_(rate_per_second), tokens_(burst), last_(now) {}

    // Counts one reset at `now`; false once the client has used up its allowance.
    bool allow(Clock::time_point now) {
        // A clock that went backwards refills nothing.
        if (now > last_) {
            const std::chrono::duration<double> elapsed = now - last_;
            tokens_ += elapsed.count() * rate_per_second_;
            if (tokens_ > burst_) tokens_ = burst_;
            last_ = now;
        }
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    double burst_;
    double rate_per_second_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace quiven
