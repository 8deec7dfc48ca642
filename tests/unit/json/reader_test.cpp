#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace quiven;

namespace {

json::Value parse_ok(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().description);
    return v ? *v : json::Value();
}

std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    return v ? std::string() : v.error().description;
}

}  // namespace

TEST(JsonReader, IntegersKeepTheirFormAndOtherNumbersBecomeDoubles) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"7", "7"},
        {"-7", "-7"},
        {"7.0", "7.0"},
        {"7.5", "7.5"},
        {"1e3", "1000.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"0.1", "0.1"},
        {"123456789012345678901234567890", "1.2345678901234568e29"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_string(parse_ok(c.text)), c.written) << c.text;
}

TEST(JsonReader, ObjectsKeepDocumentOrderAndDuplicates) {
    auto v = parse_ok(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(json::to_string(v), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonReader, CanonicalSortsEveryLevelAndKeepsTheLastDuplicate) {
    auto v = json::canonical(parse_ok(R"({"z":[{"y":1,"x":2}],"b":1,"a":{"d":1,"c":2},"b":3})"));
    EXPECT_EQ(json::to_string(v), R"({"a":{"c":2,"d":1},"b":3,"z":[{"x":2,"y":1}]})");
}

TEST(JsonReader, StringsAreUnescaped) {
    auto v = parse_ok(R"(["a\"b", "\u00e9\ud83d\ude00", "tab\t"])");
    EXPECT_EQ(v.as_array()[0].as_string(), "a\"b");
    EXPECT_EQ(v.as_array()[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v.as_array()[2].as_string(), "tab\t");
}

TEST(JsonReader, ErrorsNameTheProblemAndItsPosition) {
    struct Case {
        const char* text;
        const char* description;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\n\"a\":}", "syntax error at line 2 column 5"},
        {"[1,]", "syntax error at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.description) << c.text;
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
    std::string deep(100000, '[');
    EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
}
