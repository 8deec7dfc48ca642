// libFuzzer target: any bytes after the HTTP/2 client preface must leave the codec within
// its budget and its deadlines, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http2_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* fault =
            quiven::fuzz::drive_http2_codec(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "%s\n", fault);
        std::abort();
    }
    return 0;
}
