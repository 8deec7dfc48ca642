#pragma once

// An answer as a value, for tests that compare answers. The server's handlers fill a
// response that a connection reuses from one request to the next; a test wants a fresh one.

#include "handlers/http_types.hpp"
#include "handlers/rpc.hpp"

namespace quiven::test {

// `fill(request, response)` into a fresh response: a Handler, a Router or any such function.
template <class Fill>
HttpResponse answer_of(const Fill& fill, const HttpRequest& request) {
    HttpResponse response;
    fill(request, response);
    return response;
}

// POST / on `state`, as the server answers it.
inline HttpResponse rpc_answer(LedgerState& state, const HttpRequest& request) {
    HttpResponse response;
    rpc_endpoint(state, request, response);
    return response;
}

}  // namespace quiven::test
