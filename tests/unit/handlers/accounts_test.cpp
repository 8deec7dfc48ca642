/*
 * Pins the exact JSON text of account answers on a fresh ledger. One test sends parameter texts
 * through call_method, which gives back either the result or the error as a string, and compares
 * it with literals. The other compares a wrapper written directly into a string with the same
 * wrapper built as a JSON value and then serialised.
 */
#include <gtest/gtest.h>

#include <string>

#include "call_method.hpp"
#include "handlers/params.hpp"
#include "json/writer.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;
using quiven::testing::call_method;

namespace {

const std::string genesis_text = genesis_address;
const std::string genesis_account =
    R"({"executable":false,"lamports":1000000000000000000,"owner":"system","rentEpoch":0})";

std::string wrapped(const std::string& value) { return R"({"context":{"slot":0},"value":)" + value + "}"; }

}  // namespace

// The list is written entry by entry; the text must be what the tree used to give.
TEST(GetMultipleAccounts, ListsEachTextEntryInOrder) {
    auto state = LedgerState::new_state();
    // An unknown address gives null and a repeated one is listed again. Entries that are not text
    // are dropped without a null, so the six-entry list yields two results: the genesis account,
    // and null for the empty string, which still counts as text.
    struct Case {
        std::string params;
        std::string result;
    } cases[] = {
        {"[[]]", wrapped("[]")},
        {R"([["nobody"]])", wrapped("[null]")},
        {"[[\"" + genesis_text + "\"]]", wrapped("[" + genesis_account + "]")},
        {"[[\"nobody\",\"" + genesis_text + "\",\"nobody\"]]", wrapped("[null," + genesis_account + ",null]")},
        {"[[1,\"" + genesis_text + "\",null,{\"a\":1},[\"" + genesis_text + "\"],\"\"]]",
         wrapped("[" + genesis_account + ",null]")},
        {"[[\"" + genesis_text + "\",\"" + genesis_text + "\"]]",
         wrapped("[" + genesis_account + "," + genesis_account + "]")},
        {"[[\"nobody\"],\"extra\"]", wrapped("[null]")},
        {"", "error -32602 Invalid addresses array"},
        {R"(["nobody"])", "error -32602 Invalid addresses array"},
        {R"({"0":["nobody"]})", "error -32602 Invalid addresses array"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_method(methods::get_multiple_accounts, *state, c.params), c.result) << c.params;
}

// getBalance writes its wrapper straight into the answer; it must be the tree's text, the
// widest numbers included.
TEST(ContextWrapped, WrittenTextIsTheTreesText) {
    constexpr std::uint64_t most = UINT64_MAX;
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 10}, {most, 0}, {0, most}, {most, most}};
    for (const auto& [slot, value] : cases) {
        // Starting from "x" shows that the writer appends and leaves what the string already
        // holds.
        std::string written = "x";
        write_context_wrapped(written, slot, value);
        EXPECT_EQ(written, "x" + json::to_string(context_wrapped(slot, json::Value(value)))) << slot << " " << value;
    }
}
