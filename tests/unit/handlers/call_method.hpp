#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "handlers/methods.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quiven::testing {

// Calls a method with params given as JSON text ("" for absent) and returns the result as
// compact JSON, or "error <code> <message>".
inline std::string call_method(Method method, LedgerState& state, std::string_view params_json = "") {
    json::Value params;
    if (!params_json.empty()) {
        auto parsed = json::parse(params_json);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().description);
        if (!parsed) return "unparsable params";
        params = json::canonical(std::move(*parsed));
    }
    MethodResult result = method(state, params);
    if (!result) return "error " + std::to_string(result.error().code) + " " + result.error().message;
    return json::to_string(result.value());
}

}  // namespace quiven::testing
