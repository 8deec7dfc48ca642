/*
 * Takes an HTTP request to a JSON-RPC answer. `rpc_endpoint` checks the media type and size, then
 * tries a direct reader on small bodies; what that declines, and larger bodies, go through the
 * full parser and the record reader. Either way `answer` passes the request to `handle_rpc`, which
 * finds the method by name and lets it write its result into the response body. Failures before a
 * request exists become plain-text HTTP errors, while later ones are JSON errors under status 200.
 * Request storage is recycled at the end, so nothing may read the request after that.
 */
#include "handlers/rpc.hpp"

#include <array>
#include <charconv>
#include <unordered_map>

#include "handlers/dev.hpp"
#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "handlers/record_reader.hpp"
#include "handlers/rpc_call_record.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

// `write_value` adapts a method that returns a value to the writer signature; the entries without
// it append their result themselves. Keep the size equal to the number of rows: a spare element
// would be indexed as an empty name with a null writer.
constexpr std::array<MethodEntry, 37> method_table{{
    {"getBalance", methods::write_balance},
    {"getAccountInfo", write_value<methods::get_account_info>},
    {"getMultipleAccounts", write_value<methods::get_multiple_accounts>},
    {"getSlot", write_value<methods::get_slot>},
    {"getBlockHeight", write_value<methods::get_block_height>},
    {"getBlock", write_value<methods::get_block>},
    {"getBlocks", write_value<methods::get_blocks>},
    {"getBlockTime", write_value<methods::get_block_time>},
    {"getRecentBlockhash", write_value<methods::get_recent_blockhash>},
    {"getLatestBlockhash", write_value<methods::get_latest_blockhash>},
    {"getEpochInfo", write_value<methods::get_epoch_info>},
    {"getVersion", write_value<methods::get_version>},
    {"getHealth", write_value<methods::get_health>},
    {"getGenesisHash", write_value<methods::get_genesis_hash>},
    {"getClusterNodes", write_value<methods::get_cluster_nodes>},
    {"getSupply", write_value<methods::get_supply>},
    {"getInflationRate", write_value<methods::get_inflation_rate>},
    {"sendTransaction", methods::write_send_transaction},
    {"simulateTransaction", write_value<methods::simulate_transaction>},
    {"getTransaction", write_value<methods::get_transaction>},
    {"getSignatureStatuses", write_value<methods::get_signature_statuses>},
    {"getFeeForMessage", write_value<methods::get_fee_for_message>},
    {"requestAirdrop", write_value<methods::request_airdrop>},
    {"createToken", write_value<methods::create_token>},
    {"mintTokens", write_value<methods::mint_tokens>},
    {"transferToken", write_value<methods::transfer_token>},
    {"getTokenAccountsByOwner", write_value<methods::get_token_accounts_by_owner>},
    {"getTokenAccountBalance", write_value<methods::get_token_account_balance>},
    {"getWalletTokens", write_value<methods::get_wallet_tokens>},
    {"getPools", write_value<methods::get_pools>},
    {"getPoolInfo", write_value<methods::get_pool_info>},
    {"addLiquidity", write_value<methods::add_liquidity>},
    {"removeLiquidity", write_value<methods::remove_liquidity>},
    {"getSwapQuote", write_value<methods::get_swap_quote>},
    {"swap", write_value<methods::swap>},
    {"getNetworkStats", write_value<methods::get_network_stats>},
    {"getFeeComparison", write_value<methods::get_fee_comparison>},
}};

const std::unordered_map<std::string_view, MethodWriter>& method_index() {
    // Built on the first call, once even if threads race, and only read afterwards. The keys are
    // views of the table's string literals, which outlive the map. `emplace` keeps the first of
    // two equal names.
    static const auto index = [] {
        std::unordered_map<std::string_view, MethodWriter> m;
        for (const auto& e : method_table) m.emplace(e.name, e.method);
        return m;
    }();
    return index;
}

// Moves the text out of the parsed value, which must not be read for it again. On a wrong type
// `out` is left as it was.
FieldResult read_text(json::Value& value, std::string& out) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    out = std::move(value.as_string());
    return {};
}

using RpcField = RecordField<RpcRequest>;

// The order is also the position in the array form, as in ["2.0", 1, "getSlot", []]. Required
// fields must stay in front: `read_record` counts the leading ones to get the minimum length, 3
// here.
constexpr std::array<RpcField, 4> rpc_request_fields{{
    {"jsonrpc", true, [](json::Value& v, RpcRequest& r) { return read_text(v, r.jsonrpc); }},
    {"id", true,
     [](json::Value& v, RpcRequest& r) -> FieldResult {
         // Takes an id of any type. A null id counts as present, because the record reader tracks
         // keys and not values.
         r.id = json::canonical(std::move(v));
         return {};
     }},
    {"method", true, [](json::Value& v, RpcRequest& r) { return read_text(v, r.method); }},
    {"params", false,
     [](json::Value& v, RpcRequest& r) -> FieldResult {
         // Kept whatever its type; judging it is left to the method called.
         r.params = std::move(v);
         return {};
     }},
}};

constexpr RecordShape<RpcRequest> rpc_request_shape{"struct RpcRequest", "an array of 3 or 4 elements",
                                                    "an array of 3 or 4 elements", rpc_request_fields};

// The plain reader keeps all it reads as a tree, which for a body of tiny values costs
// tens of times its size; a larger body goes to parse_request, which keeps only what is
// read. Usual requests are far smaller.
constexpr std::size_t max_plain_body_bytes = 16 * 1024;

// Nor does it take a body of more values than this: an element costs a 40-byte value, a
// member 72 bytes with its key, up to three times that while their vector grows, where
// the text of each may be two bytes ("0,"). One value per 32 bytes keeps the tree within
// about 8x the body; usual requests hold a handful of values in a hundred bytes or so, a
// list of addresses one per 47 bytes.
std::size_t max_plain_values(std::size_t body_bytes) { return 32 + body_bytes / 32; }

constexpr std::string_view unsupported_media_type = "Expected request with `Content-Type: application/json`";
constexpr std::string_view too_large = "Failed to buffer the request body: length limit exceeded";
// Both prefixes end in a space because the description is appended directly.
constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view deserialize_prefix = "Failed to deserialize the JSON body into the target type: ";

}  // namespace

// Returns null for an unknown name, which `handle_rpc` takes as the cue to try the dev methods.
MethodWriter find_method(std::string_view name) {
    const auto& index = method_index();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

Result<RpcRequest, std::string> read_rpc_request(json::Value& body) { return read_record(body, rpc_request_shape); }

// Returning false means "not handled here", not "invalid": the caller then parses the untouched
// body in full, and that path words the error. `out` may be partly filled by then and must be
// dropped.
bool read_plain_rpc_request(std::string_view body, RpcRequest& out) {
    json::PlainCursor cursor(body, max_plain_values(body.size()));
    if (!cursor.take('{')) return false;
    // One bit per member, so a single mask finds both repeats and gaps.
    enum Member : unsigned { jsonrpc = 1, id = 2, method = 4, params = 8 };
    unsigned seen = 0;
    do {
        std::string_view key;
        if (!cursor.string(key) || !cursor.take(':')) return false;
        unsigned member = 0;
        json::Value* target = nullptr;
        // Strings are read into a value first, so that another type can be noticed before anything
        // reaches `out`.
        json::Value text;
        if (key == "jsonrpc") {
            member = jsonrpc;
            target = &text;
        } else if (key == "id") {
            member = id;
            target = &out.id;
        } else if (key == "method") {
            member = method;
            target = &text;
        } else if (key == "params") {
            member = params;
            target = &out.params;
        } else {
            // The full path skips unknown keys, so such a body may still be a good request.
            return false;
        }
        // A repeated key is declined here so that the record reader can name it in its error.
        if ((seen & member) != 0) return false;
        // An array or object id is left to parse_request, which writes it as text: read
        // here it would first be built as a tree, many times its size.
        if (member == id && (cursor.take('[') || cursor.take('{'))) return false;
        if (!cursor.value(*target)) return false;
        seen |= member;
        if (member == jsonrpc || member == method) {
            if (!text.is_string()) return false;
            (member == jsonrpc ? out.jsonrpc : out.method) = std::move(text.as_string());
        }
    } while (cursor.take(','));
    // Text after the closing brace declines the body. The three required bits make 7: with
    // "params" but no "method", seen is 1 + 2 + 8 = 11, and 11 & 7 = 3 is not enough.
    return cursor.take('}') && cursor.at_end() && (seen & (jsonrpc | id | method)) == (jsonrpc | id | method);
}

// Gives as a tree the same members, in the same order, that `handle_rpc` writes directly as text.
json::Value success_envelope(json::Value id, json::Value result) {
    json::Object envelope;
    envelope.set("id", std::move(id));
    envelope.set("jsonrpc", "2.0");
    envelope.set("result", std::move(result));
    return envelope;
}

namespace {

void write_error_envelope(std::string& out, const json::Value& id, std::int32_t code, std::string_view message) {
    out += R"({"error":{"code":)";
    // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion cannot run out
    // of room and its error code needs no check.
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
    out.append(digits, end);
    out += R"(,"message":)";
    // Goes through the JSON string writer because the message can contain the method name the
    // client sent.
    json::write_string(out, message);
    out += R"(},"id":)";
    json::write(out, id);
    out += R"(,"jsonrpc":"2.0"})";
}

}  // namespace

// The public table is searched first, so a dev method cannot replace a public one. With dev
// methods disabled, their names are answered like unknown ones.
std::optional<std::int32_t> handle_rpc(LedgerState& state, const RpcRequest& request, std::string& out) {
    MethodWriter method = find_method(request.method);
    if (!method && state.dev_enabled()) method = find_dev_method(request.method);
    if (!method) {
        write_error_envelope(out, request.id, rpc_code::method_not_found, "Method not found: " + request.method);
        return rpc_code::method_not_found;
    }
    // The envelope's keys in order: the result is written in place after them, and
    // dropped again when the method fails.
    const std::size_t start = out.size();
    out += R"({"id":)";
    json::write(out, request.id);
    out += R"(,"jsonrpc":"2.0","result":)";
    RpcResult<void> outcome = method(state, request.params, out);
    if (!outcome) {
        // Cuts back to the starting length instead of clearing, since `out` may have held text
        // before this call. This also removes whatever the method wrote before it failed.
        out.resize(start);
        write_error_envelope(out, request.id, outcome.error().code, outcome.error().message);
        return outcome.error().code;
    }
    out += '}';
    return std::nullopt;
}

bool is_json_content_type(std::string_view content_type) {
    // What nearly every client sends, settled without taking the value apart.
    if (content_type == "application/json") return true;
    // Without a semicolon the position is npos and `substr` takes the whole value.
    // "application/problem+json; charset=utf-8" leaves "application/problem+json", whose subtype
    // ends in "+json" and is accepted.
    auto semicolon = content_type.find(';');
    std::string_view essence = trim_ows(content_type.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!iequals(type, "application") || subtype.empty()) return false;
    if (iequals(subtype, "json")) return true;
    // More than five characters are required, so a bare "+json" with nothing before the plus is
    // refused.
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

namespace {

// The storage of a request serves the next one read on this thread.
void recycle(RpcRequest& request) {
    // Moves the parts out, so this must be the last use of the request. The method name is wrapped
    // in a value because it is handed over in that form.
    json::recycle(std::move(request.params));
    json::recycle(std::move(request.id));
    json::recycle(json::Value(std::move(request.method)));
}

// The status is 200 even when the method fails; the error is then in the body. The call is noted
// before recycling because the record copies the method name and id from the request.
void answer(LedgerState& state, RpcRequest& request, HttpResponse& response) {
    response.status = 200;
    response.headers.add("content-type", "application/json");
    const auto error_code = handle_rpc(state, request, response.body);
    if (RpcCallRecord* record = active_rpc_call_record()) [[unlikely]]
        note_rpc_call(*record, request, error_code);
    recycle(request);
}

}  // namespace

// The order of the checks decides the answer: an oversized body of the wrong media type gets 415,
// not 413. Each refusal replaces the whole response.
void rpc_endpoint(LedgerState& state, const HttpRequest& request, HttpResponse& response) {
    auto content_type = request.headers.get("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        response = text_response(415, std::string(unsupported_media_type));
        return;
    }
    if (request.body_too_large || request.body.size() > max_request_body_bytes) {
        response = text_response(413, std::string(too_large));
        return;
    }
    // A body of exactly 16384 bytes still takes the short way.
    if (request.body.size() <= max_plain_body_bytes) {
        RpcRequest plain;
        if (read_plain_rpc_request(request.body, plain)) {
            answer(state, plain, response);
            return;
        }
        // The reader may have stored some members before it gave up; their storage is reused, and
        // reading starts again from the text.
        recycle(plain);
    }
    auto body = json::parse_request(request.body, params_reach());
    if (!body) {
        response = text_response(400, std::string(parse_prefix) + body.error().description);
        return;
    }
    // Separates the two client errors: 400 above is for text that does not parse, 422 for JSON
    // that does not have the shape of a request.
    auto rpc_request = read_rpc_request(*body);
    if (!rpc_request) {
        response = text_response(422, std::string(deserialize_prefix) + rpc_request.error());
        return;
    }

    answer(state, *rpc_request, response);
    // The request's members were moved out of this tree, so only what remains of it is handed back
    // here.
    json::recycle(std::move(*body));
}

}  // namespace quiven
