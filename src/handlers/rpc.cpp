#include "handlers/rpc.hpp"

#include <array>
#include <unordered_map>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "handlers/record_reader.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quiven {

namespace {

struct MethodEntry {
    std::string_view name;
    Method method;
};

constexpr std::array<MethodEntry, 37> method_table{{
    {"getBalance", methods::get_balance},
    {"getAccountInfo", methods::get_account_info},
    {"getMultipleAccounts", methods::get_multiple_accounts},
    {"getSlot", methods::get_slot},
    {"getBlockHeight", methods::get_block_height},
    {"getBlock", methods::get_block},
    {"getBlocks", methods::get_blocks},
    {"getBlockTime", methods::get_block_time},
    {"getRecentBlockhash", methods::get_recent_blockhash},
    {"getLatestBlockhash", methods::get_latest_blockhash},
    {"getEpochInfo", methods::get_epoch_info},
    {"getVersion", methods::get_version},
    {"getHealth", methods::get_health},
    {"getGenesisHash", methods::get_genesis_hash},
    {"getClusterNodes", methods::get_cluster_nodes},
    {"getSupply", methods::get_supply},
    {"getInflationRate", methods::get_inflation_rate},
    {"sendTransaction", methods::send_transaction},
    {"simulateTransaction", methods::simulate_transaction},
    {"getTransaction", methods::get_transaction},
    {"getSignatureStatuses", methods::get_signature_statuses},
    {"getFeeForMessage", methods::get_fee_for_message},
    {"requestAirdrop", methods::request_airdrop},
    {"createToken", methods::create_token},
    {"mintTokens", methods::mint_tokens},
    {"transferToken", methods::transfer_token},
    {"getTokenAccountsByOwner", methods::get_token_accounts_by_owner},
    {"getTokenAccountBalance", methods::get_token_account_balance},
    {"getWalletTokens", methods::get_wallet_tokens},
    {"getPools", methods::get_pools},
    {"getPoolInfo", methods::get_pool_info},
    {"addLiquidity", methods::add_liquidity},
    {"removeLiquidity", methods::remove_liquidity},
    {"getSwapQuote", methods::get_swap_quote},
    {"swap", methods::swap},
    {"getNetworkStats", methods::get_network_stats},
    {"getFeeComparison", methods::get_fee_comparison},
}};

const std::unordered_map<std::string_view, Method>& method_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, Method> m;
        for (const auto& e : method_table) m.emplace(e.name, e.method);
        return m;
    }();
    return index;
}

FieldResult read_text(json::Value& value, std::string& out) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    out = std::move(value.as_string());
    return {};
}

using RpcField = RecordField<RpcRequest>;

constexpr std::array<RpcField, 4> rpc_request_fields{{
    {"jsonrpc", true, [](json::Value& v, RpcRequest& r) { return read_text(v, r.jsonrpc); }},
    {"id", true,
     [](json::Value& v, RpcRequest& r) -> FieldResult {
         r.id = json::canonical(std::move(v));
         return {};
     }},
    {"method", true, [](json::Value& v, RpcRequest& r) { return read_text(v, r.method); }},
    {"params", false,
     [](json::Value& v, RpcRequest& r) -> FieldResult {
         r.params = std::move(v);
         return {};
     }},
}};

constexpr RecordShape<RpcRequest> rpc_request_shape{"struct RpcRequest", "an array of 3 or 4 elements",
                                                    "an array of 3 or 4 elements", rpc_request_fields};

constexpr std::string_view unsupported_media_type = "Expected request with `Content-Type: application/json`";
constexpr std::string_view too_large = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view deserialize_prefix = "Failed to deserialize the JSON body into the target type: ";

}  // namespace

Method find_method(std::string_view name) {
    const auto& index = method_index();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

Result<RpcRequest, std::string> read_rpc_request(json::Value body) { return read_record(body, rpc_request_shape); }

json::Value success_envelope(json::Value id, json::Value result) {
    json::Object envelope;
    envelope.set("id", std::move(id));
    envelope.set("jsonrpc", "2.0");
    envelope.set("result", std::move(result));
    return envelope;
}

namespace {

json::Value error_envelope(json::Value id, const RpcError& error) {
    json::Object body;
    body.push_back("code", error.code);
    body.push_back("message", error.message);
    json::Object envelope;
    envelope.set("error", std::move(body));
    envelope.set("id", std::move(id));
    envelope.set("jsonrpc", "2.0");
    return envelope;
}

}  // namespace

json::Value handle_rpc(LedgerState& state, const RpcRequest& request) {
    Method method = find_method(request.method);
    if (!method) {
        return error_envelope(request.id, RpcError{rpc_code::method_not_found, "Method not found: " + request.method});
    }
    MethodResult outcome = method(state, request.params);
    if (outcome) return success_envelope(request.id, std::move(*outcome));
    return error_envelope(request.id, outcome.error());
}

bool is_json_content_type(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    std::string_view essence = trim_ows(content_type.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!iequals(type, "application") || subtype.empty()) return false;
    if (iequals(subtype, "json")) return true;
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

HttpResponse rpc_endpoint(LedgerState& state, const HttpRequest& request) {
    auto content_type = request.headers.get("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return text_response(415, std::string(unsupported_media_type));
    }
    if (request.body_too_large || request.body.size() > max_request_body_bytes) {
        return text_response(413, std::string(too_large));
    }
    auto body = json::parse(request.body);
    if (!body) return text_response(400, std::string(parse_prefix) + body.error().description);

    auto rpc_request = read_rpc_request(std::move(*body));
    if (!rpc_request) return text_response(422, std::string(deserialize_prefix) + rpc_request.error());

    std::string out;
    out.reserve(256);
    json::write(out, handle_rpc(state, *rpc_request));
    return json_response(std::move(out));
}

}  // namespace quiven
