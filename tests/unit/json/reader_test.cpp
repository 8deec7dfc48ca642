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

// Of equal keys the one written last wins, whatever sits between the copies; keys compare
// as bytes; a dropped duplicate's own members do not matter, a kept one's are sorted.
TEST(JsonReader, CanonicalKeepsTheLastOfEachKeyInByteOrder) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"b":1,"a":1,"b":2,"a":2,"c":0,"b":3})", R"({"a":2,"b":3,"c":0})"},
        {R"({"a":{"y":1,"x":2},"a":5})", R"({"a":5})"},
        {R"({"a":5,"a":{"y":1,"x":2,"y":3}})", R"({"a":{"x":2,"y":3}})"},
        {R"({"ab":5,"a":1,"B":2,"\u00e9":3,"":4,"A":6})", "{\"\":4,\"A\":6,\"B\":2,\"a\":1,\"ab\":5,\"\xC3\xA9\":3}"},
        {R"({"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
        {R"([{"b":0,"a":0,"b":1},[{"d":0,"c":[{"f":0,"e":0}]}]])", R"([{"a":0,"b":1},[{"c":[{"e":0,"f":0}],"d":0}]])"},
        {R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,"j":17,"z":18})",
         R"({"j":17,"k":16,"l":15,"m":14,"n":13,"o":12,"p":11,"q":10,"r":9,"s":8,"t":7,"u":6,"v":5,"w":4,"x":3,"y":2,"z":18})"},
        {R"({})", R"({})"},
        {R"("x")", R"("x")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_string(json::canonical(parse_ok(c.text))), c.written) << c.text;
}

// Values handed back with `recycle` are filled again by later documents: long strings,
// arrays and objects of every size, in shapes that take the spare storage in another
// role (a key's string as a value, an object's vector for a smaller one). Each document
// must read exactly as it does on a thread that never recycled anything.
TEST(JsonReader, RecycledStorageReadsEveryLaterDocumentExactly) {
    const std::string long_a(40, 'a');
    const std::string long_b(300, 'b');
    const std::string documents[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":[")" + long_a + R"("]})",
        R"({"jsonrpc":"2.0","id":2,"method":"getBalance","params":["short"]})",
        R"([")" + long_b + R"(",")" + long_a + R"(",[],{},[[1,2,3,4,5,6,7,8,9,10]]])",
        R"({")" + long_a + R"(":{")" + long_b + R"(":null},"x":[true,false,-1,2.5]})",
        R"("just text that is longer than the short form")",
        R"({"a":{"b":{"c":{"d":[")" + long_a + R"("]}}}})",
        R"([1])",
        "{}",
        R"({"jsonrpc":"2.0","id":"abcdefghijklmnopqrstuvwxyz","method":"sendTransaction","params":[")" + long_a +
            R"(",")" + long_b + R"(",7]})",
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& text : documents) {
            json::Value value = parse_ok(text);
            EXPECT_EQ(json::to_string(value), text) << round;
            json::recycle(std::move(value));
            EXPECT_TRUE(value.is_null());
        }
    }
    // A failed document leaves nothing behind for the next one.
    EXPECT_FALSE(parse_error(R"({"a":[")" + long_a + R"(",{"b":)").empty());
    EXPECT_EQ(json::to_string(parse_ok(R"(["x"])")), R"(["x"])");
}
