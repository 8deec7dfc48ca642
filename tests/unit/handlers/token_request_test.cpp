/*
 * Checks how a createToken request is read from JSON and which message a bad one gets. The refusal
 * cases go through methods::create_token, which looks for the request at position 0 of the params,
 * while the reader tests pass the request itself to read_create_token_request. A request may be an
 * object, matched by key, or an array, matched by position. Error messages are compared whole, so
 * a change in wording or in the order of the checks shows up here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "handlers/methods.hpp"
#include "handlers/token_request.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// Malformed test input is recorded as a failure but does not stop the test, because EXPECT_TRUE is
// not fatal. The default value returned then keeps the caller from dereferencing an empty result.
json::Value parse_json(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().description);
    return value ? *value : json::Value();
}

// Takes the bare request, without the params array that create_token expects around it. A refusal
// is recorded as a failure and an empty request is returned, so the caller's own expectations
// still run and may fail too.
CreateTokenRequest read_ok(const std::string& text) {
    auto read = read_create_token_request(parse_json(text));
    if (!read) {
        ADD_FAILURE() << text << " refused: " << read.error();
        return {};
    }
    return *read;
}

// One bad params value with the message it must produce. The texts are string literals, so keeping
// plain pointers to them is fine for the whole run.
struct RefusalCase {
    const char* params;   // the whole params value of createToken
    const char* message;  // the complete error message
};

class CreateTokenRefusal : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

// Every case gets its own ledger, so the mint count at the end can be compared with zero.
TEST_P(CreateTokenRefusal, NamesTheFirstProblem) {
    auto state = LedgerState::new_state();
    auto outcome = methods::create_token(*state, parse_json(GetParam().params));
    // This has to be fatal: the lines below read the error, which exists only when the call was
    // refused.
    ASSERT_FALSE(outcome.has_value()) << GetParam().params;
    EXPECT_EQ(outcome.error().code, -32602);
    EXPECT_EQ(outcome.error().message, GetParam().message) << GetParam().params;
    // A refused request must leave no mint behind, so reading has to finish before anything is
    // stored.
    EXPECT_EQ(state->mint_count(), 0u);
}

// The last three required fields, joined to the neighbouring literals by the compiler. It has no
// leading comma and no closing brace, so a case can put members before it and add optional ones
// after it.
#define OBJ_TAIL R"("decimals":6,"supply":1000000,"authority":"A")"

// Many cases hold two problems to show which one wins. In [[5,5,5,5]] the length of 4 is reported
// before the wrong type of the first element, and in ["Alpha",7,300,...] the 7 is reported before
// the out-of-range 300. An integer outside the field's range is an invalid value, but
// 18446744073709551616, one above the u64 maximum, is read as a floating point number and so is an
// invalid type. A whole number written as 6.0 or 1e3 is refused for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Messages, CreateTokenRefusal,
    ::testing::Values(
        // Nothing usable at position 0 reads as null.
        RefusalCase{"null", "Invalid params: invalid type: null, expected struct CreateTokenRequest"},
        RefusalCase{"[]", "Invalid params: invalid type: null, expected struct CreateTokenRequest"},
        RefusalCase{"[null]", "Invalid params: invalid type: null, expected struct CreateTokenRequest"},
        RefusalCase{R"({"name":"Alpha","symbol":"ALP",)" OBJ_TAIL "}",
                    "Invalid params: invalid type: null, expected struct CreateTokenRequest"},
        // Position 0 of the wrong JSON type.
        RefusalCase{R"(["abc"])", R"(Invalid params: invalid type: string "abc", expected struct CreateTokenRequest)"},
        RefusalCase{R"(["a\"b\n"])",
                    R"(Invalid params: invalid type: string "a\"b\n", expected struct CreateTokenRequest)"},
        RefusalCase{"[5]", "Invalid params: invalid type: integer `5`, expected struct CreateTokenRequest"},
        RefusalCase{"[-5]", "Invalid params: invalid type: integer `-5`, expected struct CreateTokenRequest"},
        RefusalCase{"[1.5]", "Invalid params: invalid type: floating point `1.5`, expected struct CreateTokenRequest"},
        RefusalCase{"[true]", "Invalid params: invalid type: boolean `true`, expected struct CreateTokenRequest"},
        // Object: missing fields in field order, after all members were seen.
        RefusalCase{"[{}]", "Invalid params: missing field `name`"},
        RefusalCase{R"([{"name":"Alpha",)" OBJ_TAIL "}]", "Invalid params: missing field `symbol`"},
        RefusalCase{R"([{"name":"Alpha","supply":1,"authority":"A"}])", "Invalid params: missing field `symbol`"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","supply":1,"authority":"A"}])",
                    "Invalid params: missing field `decimals`"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":1,"authority":"A"}])",
                    "Invalid params: missing field `supply`"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":1,"supply":1}])",
                    "Invalid params: missing field `authority`"},
        RefusalCase{R"([{"Name":"Alpha","symbol":"ALP",)" OBJ_TAIL "}]", "Invalid params: missing field `name`"},
        // Object: a problem met in a member comes before any missing field.
        RefusalCase{R"([{"decimals":"6"}])", R"(Invalid params: invalid type: string "6", expected u8)"},
        RefusalCase{R"([{"name":"Alpha","name":"Beta","symbol":"ALP",)" OBJ_TAIL "}]",
                    "Invalid params: duplicate field `name`"},
        RefusalCase{R"([{"name":"Alpha","uri":null,"uri":"x"}])", "Invalid params: duplicate field `uri`"},
        RefusalCase{R"([{"name":5,"name":"Beta"}])", "Invalid params: invalid type: integer `5`, expected a string"},
        RefusalCase{R"([{"supply":-1,"decimals":300}])", "Invalid params: invalid value: integer `-1`, expected u64"},
        // Object: every field's type and range.
        RefusalCase{R"([{"name":null,"symbol":"ALP",)" OBJ_TAIL "}]",
                    "Invalid params: invalid type: null, expected a string"},
        RefusalCase{R"([{"name":"Alpha","symbol":{},)" OBJ_TAIL "}]",
                    "Invalid params: invalid type: map, expected a string"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":300,"supply":1,"authority":"A"}])",
                    "Invalid params: invalid value: integer `300`, expected u8"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":256,"supply":1,"authority":"A"}])",
                    "Invalid params: invalid value: integer `256`, expected u8"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":-5,"supply":1,"authority":"A"}])",
                    "Invalid params: invalid value: integer `-5`, expected u8"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6.0,"supply":1,"authority":"A"}])",
                    "Invalid params: invalid type: floating point `6.0`, expected u8"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":null,"supply":1,"authority":"A"}])",
                    "Invalid params: invalid type: null, expected u8"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":-5,"authority":"A"}])",
                    "Invalid params: invalid value: integer `-5`, expected u64"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":"1000","authority":"A"}])",
                    R"(Invalid params: invalid type: string "1000", expected u64)"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1e3,"authority":"A"}])",
                    "Invalid params: invalid type: floating point `1000.0`, expected u64"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":18446744073709551616,"authority":"A"}])",
                    "Invalid params: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1,"authority":[]}])",
                    "Invalid params: invalid type: sequence, expected a string"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP",)" OBJ_TAIL R"(,"uri":5}])",
                    "Invalid params: invalid type: integer `5`, expected a string"},
        RefusalCase{R"([{"name":"Alpha","symbol":"ALP",)" OBJ_TAIL R"(,"freeze_authority":false}])",
                    "Invalid params: invalid type: boolean `false`, expected a string"},
        // Array: the length first, then the elements in field order.
        RefusalCase{"[[]]", "Invalid params: invalid length 0, expected struct CreateTokenRequest with 7 elements"},
        RefusalCase{R"([["Alpha","ALP",6,1000000]])",
                    "Invalid params: invalid length 4, expected struct CreateTokenRequest with 7 elements"},
        RefusalCase{"[[5,5,5,5]]",
                    "Invalid params: invalid length 4, expected struct CreateTokenRequest with 7 elements"},
        RefusalCase{R"([["Alpha","ALP",6,1000000,"A",null,null,null]])",
                    "Invalid params: invalid length 8, expected fewer elements in array"},
        RefusalCase{R"([[1,"ALP",6,1000000,"A",null,null,null]])",
                    "Invalid params: invalid length 8, expected fewer elements in array"},
        RefusalCase{R"([["Alpha","ALP",300,1000000,"A"]])",
                    "Invalid params: invalid value: integer `300`, expected u8"},
        RefusalCase{R"([["Alpha",7,300,1000000,"A"]])", "Invalid params: invalid type: integer `7`, expected a string"},
        RefusalCase{R"([["Alpha","ALP",6,1000000,null]])", "Invalid params: invalid type: null, expected a string"},
        RefusalCase{R"([["Alpha","ALP",6,1000000,"A",5]])",
                    "Invalid params: invalid type: integer `5`, expected a string"},
        RefusalCase{R"([["Alpha","ALP",6,1000000,"A",null,{}]])",
                    "Invalid params: invalid type: map, expected a string"}));

// The keys come in exactly the reverse of field order, which shows that an object is matched by
// key alone. The numbers are the largest that fit: 255 for u8 and 18446744073709551615 for u64.
TEST(CreateTokenRequestReader, ReadsEveryFieldOfAnObject) {
    auto r = read_ok(R"({"freeze_authority":"F","uri":"https://x","authority":"A","supply":18446744073709551615,)"
                     R"("decimals":255,"symbol":"ALP","name":"Alpha"})");
    EXPECT_EQ(r.name, "Alpha");
    EXPECT_EQ(r.symbol, "ALP");
    EXPECT_EQ(r.decimals, 255);
    EXPECT_EQ(r.supply, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.authority, "A");
    EXPECT_EQ(r.uri, "https://x");
    EXPECT_EQ(r.freeze_authority, "F");
}

// An explicit null counts as absent for uri and freeze_authority. The required fields have no such
// allowance: a null name is refused in the cases above. Zero decimals and zero supply are valid.
TEST(CreateTokenRequestReader, OptionalFieldsMayBeAbsentOrNull) {
    auto absent = read_ok(R"({"name":"Alpha","symbol":"ALP","decimals":0,"supply":0,"authority":"A"})");
    EXPECT_FALSE(absent.uri);
    EXPECT_FALSE(absent.freeze_authority);
    auto null = read_ok(R"({"name":"Alpha","symbol":"ALP","decimals":0,"supply":0,"authority":"A","uri":null,)"
                        R"("freeze_authority":null})");
    EXPECT_FALSE(null.uri);
    EXPECT_FALSE(null.freeze_authority);
}

// The unknown key appears twice without being a duplicate field, because only known fields are
// tracked. Keys are case-sensitive, so the 7 under "Name" is skipped instead of being refused as a
// name of the wrong type.
TEST(CreateTokenRequestReader, IgnoresUnknownKeysWhateverTheirValue) {
    auto r = read_ok(R"({"name":"Alpha","extra":[1,{"a":null}],"symbol":"ALP","decimals":6,"supply":1,)"
                     R"("authority":"A","extra":5,"Name":7})");
    EXPECT_EQ(r.name, "Alpha");
    EXPECT_EQ(r.decimals, 6);
}

// Five elements cover the required fields, and the sixth and seventh fill uri and freeze_authority
// in that order. Shorter and longer arrays are refused by length.
TEST(CreateTokenRequestReader, ReadsArraysOfFiveSixAndSevenElementsInFieldOrder) {
    auto five = read_ok(R"(["Alpha","ALP",6,1000000,"A"])");
    EXPECT_EQ(five.name, "Alpha");
    EXPECT_EQ(five.symbol, "ALP");
    EXPECT_EQ(five.decimals, 6);
    EXPECT_EQ(five.supply, 1000000u);
    EXPECT_EQ(five.authority, "A");
    EXPECT_FALSE(five.uri);
    EXPECT_FALSE(five.freeze_authority);

    auto six = read_ok(R"(["Alpha","ALP",6,1000000,"A","u"])");
    EXPECT_EQ(six.uri, "u");
    EXPECT_FALSE(six.freeze_authority);

    // Positions cannot be skipped, so null holds the place of uri when only freeze_authority is
    // given.
    auto seven = read_ok(R"(["Alpha","ALP",6,1000000,"A",null,"F"])");
    EXPECT_FALSE(seven.uri);
    EXPECT_EQ(seven.freeze_authority, "F");
}

TEST(CreateTokenRequestReader, KeepsTextsAsGiven) {
    auto r = read_ok(R"({"name":"","symbol":" a\u00e9\"","decimals":0,"supply":0,"authority":"x-y"})");
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.symbol, " a\xC3\xA9\"");
    EXPECT_EQ(r.authority, "x-y");
}
