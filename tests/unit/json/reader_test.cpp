#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <vector>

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

namespace {

// What the methods of these tests read of their params: two positions; of an array there,
// its strings and first two elements; of an object there, the members "a" and "b".
constexpr std::array<std::string_view, 2> reach_keys{"a", "b"};
const json::ParamsReach reach{2, 2, reach_keys};

// The id of `body` as parse_request reads it, written.
std::string request_id(const std::string& body, std::size_t index_in_array = 1) {
    auto v = json::parse_request(body, reach);
    EXPECT_TRUE(v.has_value()) << body << ": " << (v ? "" : v.error().description);
    if (!v) return {};
    const json::Value* id = v->is_object() ? v->as_object().find("id") : &v->as_array()[index_in_array];
    return id ? json::to_string(*id) : std::string();
}

// Ids whose canonical text parse_request writes as it reads: every case must also be
// exactly what the tree gives (write after canonical), which the table checks too. Of
// equal keys the one written last wins, whatever sits between the copies; keys compare
// as bytes; a dropped duplicate's own members do not matter, a kept one's are sorted.
struct IdCase {
    std::string text;
    std::string written;
};

std::vector<IdCase> id_cases() {
    std::string deep_sent, deep_written;
    for (int i = 0; i < 126; ++i) {
        deep_sent += i % 2 ? R"([ {"b":0},)" : R"({"b":1,"a":)";
        deep_written += i % 2 ? R"([{"b":0},)" : R"({"a":)";
    }
    deep_sent += "[]";
    deep_written += "[]";
    for (int i = 126; i-- > 0;) {
        deep_sent += i % 2 ? "]" : "}";
        deep_written += i % 2 ? "]" : R"(,"b":1})";
    }
    return {
        {"[]", "[]"},
        {"{}", "{}"},
        {" [ [ ] , { } , [ [ 0 ] ] ] ", "[[],{},[[0]]]"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"b":1,"a":1,"b":2,"a":2,"c":0,"b":3})", R"({"a":2,"b":3,"c":0})"},
        {R"({"a":{"y":1,"x":2},"a":5})", R"({"a":5})"},
        {R"({"a":5,"a":{"y":1,"x":2,"y":3}})", R"({"a":{"x":2,"y":3}})"},
        {R"({"ab":5,"a":1,"B":2,"\u00e9":3,"":4,"A":6})", "{\"\":4,\"A\":6,\"B\":2,\"a\":1,\"ab\":5,\"\xC3\xA9\":3}"},
        {R"({"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
        {R"({"\n":1,"\"":2,"\\":3,"\u001f":4})", R"({"\n":1,"\u001f":4,"\"":2,"\\":3})"},
        {R"({"a\tb":0,"a":0})", R"({"a":0,"a\tb":0})"},
        {R"([{"b":0,"a":0,"b":1},[{"d":0,"c":[{"f":0,"e":0}]}]])", R"([{"a":0,"b":1},[{"c":[{"e":0,"f":0}],"d":0}]])"},
        {R"({"b":{"b":{"b":1,"a":2},"a":[{"d":[],"c":{}}]},"a":{"a":0}})",
         R"({"a":{"a":0},"b":{"a":[{"c":{},"d":[]}],"b":{"a":2,"b":1}}})"},
        {R"(["a\"b\\c\/d\b\f\n\r\t\u0001\u007f\u00e9\ud83d\ude00"])",
         "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\x7f\xC3\xA9\xF0\x9F\x98\x80\"]"},
        {"[0,-0,7,-7,9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616]",
         "[0,0,7,-7,9223372036854775807,-9223372036854775808,18446744073709551615,1.8446744073709552e19]"},
        {"[0.0,-0.0,1.5,1e3,1E3,1e+3,25e-1,1e15,1e16,1e-5,1e-6,0.1e1,-2.5e-7,123456789012345678901234567890]",
         "[0.0,-0.0,1.5,1000.0,1000.0,1000.0,2.5,1000000000000000.0,1e16,0.00001,1e-6,1.0,-2.5e-7,"
         "1.2345678901234568e29]"},
        {R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,"j":17,"z":18})",
         R"({"j":17,"k":16,"l":15,"m":14,"n":13,"o":12,"p":11,"q":10,"r":9,"s":8,"t":7,"u":6,"v":5,"w":4,"x":3,"y":2,"z":18})"},
        {"[true,false,null,{\"n\":null}]", R"([true,false,null,{"n":null}])"},
        {R"("x")", R"("x")"},
        {deep_sent, deep_written},
    };
}

}  // namespace

TEST(JsonRequestId, ArraysAndObjectsAreWrittenCanonicallyAsTheyAreRead) {
    for (const auto& c : id_cases()) {
        EXPECT_EQ(request_id(R"({"jsonrpc":"2.0","method":"m","id":)" + c.text + "}"), c.written) << c.text;
        EXPECT_EQ(request_id(R"(["2.0",)" + c.text + R"(,"m",[{"b":0,"a":0}]])"), c.written) << c.text;
        EXPECT_EQ(json::to_string(json::canonical(parse_ok(c.text))), c.written) << c.text;
    }
}

namespace {

// `value` as written, an array's texts after "|" in it, and each array that left elements
// out followed by "+" and their count.
std::string kept(const json::Value& value) {
    std::string out;
    if (value.is_array()) {
        const json::Array& a = value.as_array();
        out += '[';
        for (std::size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + kept(a[i]);
        for (std::size_t i = 0; i < a.texts().size(); ++i) {
            out += i ? "," : "|";
            json::write_string(out, a.texts()[i]);
        }
        out += ']';
        const std::size_t left_out = a.length() - a.size() - a.texts().size();
        if (left_out != 0) out += "+" + std::to_string(left_out);
    } else if (value.is_object()) {
        out += '{';
        for (const auto& [key, member] : value.as_object()) {
            if (out.size() > 1) out += ',';
            json::write_string(out, key);
            out += ':' + kept(member);
        }
        out += '}';
    } else {
        json::write(out, value);
    }
    return out;
}

}  // namespace

// parse_request keeps what readers of a request look at, by `reach`, and counts the
// elements it leaves out of an array; the id's place alone is read as text.
TEST(JsonRequest, KeepsOnlyWhatIsRead) {
    const struct {
        const char* body;
        const char* kept;
    } cases[] = {
        // Members other than the four go; params past its positions are counted.
        {R"({"jsonrpc":"2.0","x":[1],"id":1,"method":"m","params":[1,[2],3,4,5]})",
         R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1,[2]]+3})"},
        // Only the kind of a params, jsonrpc or method that is no array of positions.
        {R"({"params":{"a":[1]},"jsonrpc":[1,2],"method":{"a":1},"id":[{"b":0,"a":0}]})",
         R"({"params":{},"jsonrpc":[],"method":{},"id":[{"a":0,"b":0}]})"},
        {R"({"params":"text","id":{"params":[1,2,3]}})", R"({"params":"text","id":{"params":[1,2,3]}})"},
        // Members after the first key given twice go.
        {R"({"id":1,"method":"m","id":2,"params":[1],"jsonrpc":"2.0"})", R"({"id":1,"method":"m","id":2})"},
        // An array document: four elements, the others counted.
        {R"(["2.0",{"b":0,"a":0},"m",[1],[2],{"c":3}])", R"(["2.0",{"a":0,"b":0},"m",[1]]+2)"},
        {R"([[1],{"a":1},{"a":1},7])", R"([[],{"a":1},{},7])"},
        {R"([[[0]],1,[2],[[[0]],"a",[{"a":[0]}]]])", R"([[],1,[],[[[]],"a"]+1])"},
        {"[]", "[]"},
        // At a position: an array's first elements and, past them, its strings as texts, an
        // object's members by key; of those, an array or object only by its kind.
        {R"({"params":[[1,[2],"x",3,[4],"y",{},null]]})", R"({"params":[[1,[]|"x","y"]+4]})"},
        {R"({"params":[["a","b","c"],[[],"d"],["e",0,"f","g"]]})", R"({"params":[["a","b"|"c"],[[],"d"]]+1})"},
        {R"({"params":[[0,0,"\u0041\n\"",""," \/ "]]})", R"({"params":[[0,0|"A\n\"",""," / "]]})"},
        {R"(["2.0",1,"m",[["a","b","c","d"]]])", R"(["2.0",1,"m",[["a","b"|"c","d"]]])"},
        {R"({"params":[{"c":[1],"a":[1,2],"b":2,"a":3,"b":4}]})", R"({"params":[{"a":[],"b":2,"a":3}]})"},
        {R"({"params":[1,{"a":{"b":[1]},"c":5},[[["deep"]]]]})", R"({"params":[1,{"a":{}}]+1})"},
        {R"({"params":[]})", R"({"params":[]})"},
        {"7", "7"},
        {R"("s")", R"("s")"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_request(c.body, reach);
        ASSERT_TRUE(v.has_value()) << c.body;
        EXPECT_EQ(kept(*v), c.kept) << c.body;
    }
    // Strings long enough, and escaped enough, that the parser hands them over in parts.
    const std::string long_text(70000, 'x');
    std::string escaped_sent, escaped_text;
    for (int i = 0; i < 5000; ++i) {
        escaped_sent += "ab\\n\\u00e9";
        escaped_text += "ab\n\xC3\xA9";
    }
    auto long_strings =
        json::parse_request(R"({"params":[[0,0,")" + long_text + R"(",")" + escaped_sent + R"(",1,"z"]]})", reach);
    ASSERT_TRUE(long_strings.has_value());
    const json::Array& list = long_strings->as_object().find("params")->as_array()[0].as_array();
    ASSERT_EQ(list.texts().size(), 3u);
    EXPECT_EQ(list.texts()[0], long_text);
    EXPECT_EQ(list.texts()[1], escaped_text);
    EXPECT_EQ(list.texts()[2], "z");
    EXPECT_EQ(list.length(), 6u);
    std::vector<std::string_view> strings;
    list.each_string([&](std::string_view s) { strings.push_back(s); });
    EXPECT_EQ(strings, (std::vector<std::string_view>{long_text, escaped_text, "z"}));

    auto id = json::parse_request(R"({"id":{"b":0,"a":0}})", reach);
    EXPECT_TRUE(std::holds_alternative<json::Written>(id->as_object().find("id")->storage()));
    // `parse` itself keeps everything and never writes text.
    EXPECT_EQ(kept(parse_ok(R"({"x":1,"params":[1,2,3,[4]],"id":[{"b":0,"a":0}]})")),
              R"({"x":1,"params":[1,2,3,[4]],"id":[{"b":0,"a":0}]})");
}

// A failure inside the id, or after it, leaves nothing behind: later requests read exactly.
TEST(JsonRequestId, AFailedRequestLeavesNothingForTheNext) {
    for (const char* broken :
         {R"({"id":[{"b":0,"a":[1,)", R"({"id":{"b":0,"a":0},"x":)", R"(["2.0",{"b":{"d":)", R"({"params":[1,[[2],[3)",
          R"({"params":[[1,{"a":[)", R"({"x":[[1],{"y":)", R"({"params":[[1,2,"x","y",)"}) {
        EXPECT_FALSE(json::parse_request(broken, reach).has_value()) << broken;
        EXPECT_EQ(request_id(R"({"id":{"d":[0],"c":{"f":1,"e":2}}})"), R"({"c":{"e":2,"f":1},"d":[0]})") << broken;
        auto next = json::parse_request(R"({"params":[[1,2,"z"]]})", reach);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(kept(*next), R"({"params":[[1,2|"z"]]})") << broken;
    }
}

// Random ids of every shape, duplicate keys and escapes included, against the tree.
TEST(JsonRequestId, RandomIdsAreWrittenAsTheirTreeIs) {
    std::mt19937 random(7);
    const char* keys[] = {"a", "b", "c", "ab", "A", "\\u0000", "\\n", "\\u00e9", "\xC3\xA9"};
    const char* scalars[] = {"0", "-0", "1e2", "0.5", "-3", "18446744073709551616", "\"x\\ty\"", "true", "null"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const unsigned kind = random() % (depth > 5 ? 3 : 6);
        if (kind < 3) return scalars[random() % std::size(scalars)];
        const unsigned n = random() % 5;
        std::string out(1, kind == 3 ? '[' : '{');
        for (unsigned i = 0; i < n; ++i) {
            if (i != 0) out += " , ";
            if (kind != 3) out += std::string("\"") + keys[random() % std::size(keys)] + "\":";
            out += value(depth + 1);
        }
        return out + (kind == 3 ? ']' : '}');
    };
    for (int i = 0; i < 2000; ++i) {
        const std::string id = value(0);
        EXPECT_EQ(request_id(R"({"id":)" + id + "}"), json::to_string(json::canonical(parse_ok(id)))) << id;
    }
}
