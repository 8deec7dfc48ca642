// libFuzzer target: any bytes from an HTTP/1.1 client, cut into reads whose size the input
// picks, must get whole answers (one per request the application answered, at most one
// refusal after them), end the session when the client's stream ends, and never crash,
// hang or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http1_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* fault =
            quiven::fuzz::drive_http1_session(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "%s\n", fault);
        std::abort();
    }
    return 0;
}
