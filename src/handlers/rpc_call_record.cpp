#include "handlers/rpc_call_record.hpp"

#include <string_view>

#include "json/writer.hpp"

namespace quiven {

namespace {

thread_local RpcCallRecord* active_record = nullptr;

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// sequence (the texts of a parsed request are UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

constexpr std::string_view ellipsis = "\u2026";

}  // namespace

RpcCallRecord* active_rpc_call_record() { return active_record; }

RpcCallCapture::RpcCallCapture(RpcCallRecord& record) : previous_(active_record) {
    record.clear();
    active_record = &record;
}

RpcCallCapture::~RpcCallCapture() { active_record = previous_; }

void note_rpc_call(RpcCallRecord& record, const RpcRequest& request, std::optional<std::int32_t> error_code) {
    record.read = true;
    record.error_code = error_code;

    const std::string_view method = utf8_prefix(request.method, RpcCallRecord::max_method_bytes);
    record.method.assign(method);
    if (method.size() < request.method.size()) record.method += ellipsis;

    record.id_json.clear();
    const json::Value& id = request.id;
    if (id.is_string()) {
        // Cut before it is written, so a long id string costs no copy of its own.
        const std::string& text = id.as_string();
        const std::string_view kept = utf8_prefix(text, RpcCallRecord::max_id_bytes);
        if (kept.size() == text.size()) {
            json::write_string(record.id_json, text);
        } else {
            std::string cut(kept);
            cut += ellipsis;
            json::write_string(record.id_json, cut);
        }
        return;
    }
    json::write(record.id_json, id);
    if (record.id_json.size() <= RpcCallRecord::max_id_bytes) return;
    // An array or object id: written whole once, like its answer's envelope, then cut.
    std::string cut(utf8_prefix(record.id_json, RpcCallRecord::max_id_bytes));
    cut += ellipsis;
    record.id_json.clear();
    json::write_string(record.id_json, cut);
}

}  // namespace quiven
