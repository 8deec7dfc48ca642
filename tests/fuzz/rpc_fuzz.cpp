// libFuzzer target: any bytes as the body of POST / must give one of the documented
// answers, never a crash, a hang or a sanitizer report, and a 200 answer echoes the id
// exactly as the tree reader gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "rpc_id_check.hpp"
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
        if (!quiven::fuzz::rpc_id_problem(request.body, response.body).empty()) std::abort();
    }
    return 0;
}
