// libFuzzer target: any bytes as the body of POST / must give one of the documented
// answers, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto state = quiven::LedgerState::new_state();
    quiven::HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers.add("content-type", "application/json");
    request.body.assign(reinterpret_cast<const char*>(data), size);

    quiven::HttpResponse response;
    quiven::rpc_endpoint(*state, request, response);
    if (response.status != 200 && response.status != 400 && response.status != 422) std::abort();
    if (response.status == 200) {
        if (!quiven::json::parse(response.body)) std::abort();
    }
    return 0;
}
