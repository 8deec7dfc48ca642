/*
 * Reads positional parameters leniently and builds the slot-stamped wrapper that results are
 * returned in. The typed readers of Params all go through at(), so a missing position and one of
 * the wrong type look the same to a handler. The wrapper comes either as a value tree or as text
 * written directly, and both forms must stay alike.
 */
#include "handlers/params.hpp"

#include <charconv>
#include <cstring>

#include "handlers/token_request.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

const json::ParamsReach& params_reach() {
    // Built on the first call and shared from then on.
    static const json::ParamsReach reach{4, create_token_keys().size(), create_token_keys()};
    return reach;
}

const json::Value* Params::at(std::size_t i) const {
    // Bounded by the elements actually held, not by the length() that Params::size() reports.
    if (!list_ || i >= list_->size()) return nullptr;
    return &(*list_)[i];
}

const std::string* Params::text(std::size_t i) const {
    const json::Value* v = at(i);
    // The pointer is into the params value, so it must not outlive it.
    return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::uint64_t> Params::whole(std::size_t i) const {
    const json::Value* v = at(i);
    std::uint64_t u = 0;
    if (v && v->get_u64(u)) return u;
    return std::nullopt;
}

const json::Array* Params::array(std::size_t i) const {
    const json::Value* v = at(i);
    return v && v->is_array() ? &v->as_array() : nullptr;
}

std::string Params::text_or(std::size_t i, std::string_view fallback) const {
    const std::string* s = text(i);
    return s ? *s : std::string(fallback);
}

// A wrong type also yields the fallback: "5" as a string is silently replaced. A method that must
// refuse it calls whole() instead.
std::uint64_t Params::whole_or(std::size_t i, std::uint64_t fallback) const { return whole(i).value_or(fallback); }

json::Value context_wrapped(const LedgerState& state, json::Value value) {
    // The relaxed load gives a whole slot number but no ordering with other ledger reads.
    return context_wrapped(state.slot.load(std::memory_order_relaxed), std::move(value));
}

json::Value context_wrapped(std::uint64_t slot, json::Value value) {
    json::Object context;
    context.set("slot", slot);
    json::Object wrapper;
    wrapper.set("context", std::move(context));
    wrapper.set("value", std::move(value));
    return wrapper;
}

void write_context_wrapped(std::string& out, std::uint64_t slot, std::uint64_t value) {
    // 19 + 20 + 10 + 20 + 1 bytes at most. Each number is given exactly the 20 digits a
    // 64-bit value can take, which also lets the compiler see that every write fits.
    constexpr std::size_t digits = 20;
    char text[80];
    auto* p = text;
    // Copies without a bounds check, so changing one of the literals means recounting the size of
    // text.
    auto put = [&p](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(R"({"context":{"slot":)");
    // to_chars writes no terminator and returns the end of the digits, where the next piece
    // starts.
    p = std::to_chars(p, p + digits, slot).ptr;
    put(R"(},"value":)");
    p = std::to_chars(p, p + digits, value).ptr;
    *p++ = '}';
    out.append(text, p);
}

std::string describe_unexpected(const json::Value& value) {
    if (value.is_null()) return "null";
    if (value.is_bool()) return value.as_bool() ? "boolean `true`" : "boolean `false`";
    if (value.is_int64()) return "integer `" + std::to_string(value.as_int64()) + "`";
    if (value.is_uint64()) return "integer `" + std::to_string(value.as_uint64()) + "`";
    if (value.is_double()) return "floating point `" + json::format_double(value.as_double()) + "`";
    if (value.is_string()) {
        std::string out = "string ";
        // Written as a quoted JSON string and in full, so the message grows with the input, while
        // arrays and objects give only their kind.
        json::write_string(out, value.as_string());
        return out;
    }
    if (value.is_array()) return "sequence";
    return "map";
}

}  // namespace quiven
