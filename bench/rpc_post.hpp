#pragma once

#include <string>
#include <utility>

#include "handlers/http_types.hpp"

namespace quiven {

// A JSON POST / request with `body`, as a client sends it.
inline HttpRequest rpc_post(std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/";
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

}  // namespace quiven
