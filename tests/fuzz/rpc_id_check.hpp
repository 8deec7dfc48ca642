#pragma once

// The id a 200 answer to POST / echoes must be exactly what the tree reader gives for the
// body's id, made canonical: the text the id writer produces while reading is checked
// against that slower path. Shared by the libFuzzer target and the corpus replay in the
// unit tests.
#include <string>
#include <string_view>

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quiven::fuzz {

// Empty when the 200 answer `answer` to `body` echoes its id as the tree gives it, else
// what broke.
inline std::string rpc_id_problem(std::string_view body, std::string_view answer) {
    auto tree = json::parse(body);
    if (!tree) return "answered 200 to a body the tree reader refuses";
    auto request = read_rpc_request(*tree);
    if (!request) return "answered 200 to a body that is no request: " + request.error();
    const std::string expected = json::to_string(request->id);
    // The answer's id is canonical text already, which reading and writing again keeps.
    auto envelope = json::parse(answer);
    if (!envelope || !envelope->is_object()) return "a 200 answer that is no JSON object";
    const json::Value* echoed = envelope->as_object().find("id");
    if (echoed == nullptr) return "a 200 answer without an id";
    if (json::to_string(*echoed) != expected) return "echoed " + json::to_string(*echoed) + " for " + expected;
    return "";
}

}  // namespace quiven::fuzz
