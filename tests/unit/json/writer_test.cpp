/*
 * Pins the exact text the JSON writer produces. Doubles go straight through json::format_double as
 * pairs of value and expected text, while objects, arrays and strings are built in memory and
 * compared after json::to_string. How an Object was filled decides its output order: set gives
 * sorted keys, push_back keeps the order of the calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace quiven;

struct DoubleCase {
    double value;
    const char* text;
};

class DoubleFormat : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleFormat, WritesShortestRoundTripForm) { EXPECT_EQ(json::format_double(GetParam().value), GetParam().text); }

// The cases sit on both sides of the switch to exponents: 1e-5 prints as 0.00001 but 5e-6 keeps
// its exponent, and 9999999999999998.0 is plain where 1e16 is not. Whole values keep a .0, and
// infinity and NaN become null because JSON has no such numbers.
INSTANTIATE_TEST_SUITE_P(Numbers, DoubleFormat,
                         ::testing::Values(DoubleCase{207000.0, "207000.0"}, DoubleCase{0.0, "0.0"},
                                           DoubleCase{5e-6, "5e-6"}, DoubleCase{4.75e-6, "4.75e-6"},
                                           DoubleCase{0.0015, "0.0015"}, DoubleCase{1e-5, "0.00001"},
                                           DoubleCase{1e16, "1e16"}, DoubleCase{1.5e16, "1.5e16"},
                                           DoubleCase{9999999999999998.0, "9999999999999998.0"},
                                           DoubleCase{0.03, "0.03"}, DoubleCase{2.5, "2.5"}, DoubleCase{-7.5, "-7.5"},
                                           DoubleCase{1000.0, "1000.0"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                                           DoubleCase{1.8446744073709552e19, "1.8446744073709552e19"},
                                           DoubleCase{1e300, "1e300"}, DoubleCase{2.5e-300, "2.5e-300"},
                                           DoubleCase{std::numeric_limits<double>::infinity(), "null"},
                                           DoubleCase{std::nan(""), "null"}));

TEST(JsonWriter, ObjectsBuiltWithSetComeOutSortedAtEveryLevel) {
    json::Object inner;
    inner.set("b", 1);
    inner.set("a", 2);
    json::Object outer;
    outer.set("z", std::move(inner));
    outer.set("id", "x");
    // Added last yet printed first: uppercase A has a lower byte value than i and z.
    outer.set("A", nullptr);
    EXPECT_EQ(json::to_string(outer), R"({"A":null,"id":"x","z":{"a":2,"b":1}})");
}

TEST(JsonWriter, RecordsKeepDeclarationOrder) {
    json::Object record;
    record.push_back("slot", 0);
    record.push_back("block_height", 0);
    record.push_back("health", "Healthy");
    EXPECT_EQ(json::to_string(record), R"({"slot":0,"block_height":0,"health":"Healthy"})");
}

TEST(JsonWriter, EscapesStrings) {
    EXPECT_EQ(json::to_string(std::string("a\"b\\c\n\t\x01é")), "\"a\\\"b\\\\c\\n\\t\\u0001é\"");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
    // The first value does not fit a signed 64-bit integer and the second does not fit an unsigned
    // one, so both kinds must survive.
    json::Array a{json::Value(std::numeric_limits<std::uint64_t>::max()),
                  json::Value(std::numeric_limits<std::int64_t>::min())};
    EXPECT_EQ(json::to_string(a), "[18446744073709551615,-9223372036854775808]");
}
