#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../answer.hpp"
#include "handlers/rpc.hpp"
#include "handlers/websocket.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

// An `id` that fills most of the 2 MiB a body may have, in the shapes that once cost
// time or memory beyond linear (deep nesting copied at every level, keys inserted one by
// one). Each shape comes with the exact text it must be echoed as.
namespace {

constexpr std::size_t body_limit = 2 * 1024 * 1024;
// Far above what a linear pass over 2 MiB costs (well under a second, about one under
// AddressSanitizer); far below the tens of seconds the quadratic shapes took. Sanitizers
// slow everything several times over, the quadratic paths as much as the rest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double cpu_seconds_bound = 20.0;
#else
constexpr double cpu_seconds_bound = 5.0;
#endif

struct Shape {
    std::string id;
    std::string echoed;
};

std::string zeros(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
}

// `depth` wrappers around `core`, built front and back so the text is written once.
Shape nest(const std::string& core, int depth, std::string_view open, std::string_view close,
           std::string_view open_echoed, std::string_view close_echoed) {
    Shape s;
    for (int i = 0; i < depth; ++i) {
        s.id += open;
        s.echoed += open_echoed;
    }
    s.id += core;
    s.echoed += core;
    for (int i = 0; i < depth; ++i) {
        s.id += close;
        s.echoed += close_echoed;
    }
    return s;
}

// 120 objects, each with its keys out of order, around an array of 880,000 zeros.
Shape deep_objects() { return nest(zeros(880'000), 120, R"({"b":0,"a":)", "}", R"({"a":)", R"(,"b":0})"); }

// Arrays and objects alternating to just under the reader's depth limit.
Shape deep_mixed() { return nest(zeros(880'000), 60, R"([{"z":1,"k":)", "}]", R"([{"k":)", R"(,"z":1}])"); }

std::string key(std::size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"k%06zu\"", i);
    return buf;
}

std::string keys_object(const std::vector<std::size_t>& order) {
    std::string out = "{";
    for (std::size_t i : order) {
        if (out.size() > 1) out += ',';
        out += key(i) + ":" + std::to_string(i % 10);
    }
    return out + "}";
}

constexpr std::size_t many_keys = 161'000;

Shape keys_in(bool descending) {
    std::vector<std::size_t> order(many_keys);
    for (std::size_t i = 0; i < many_keys; ++i) order[i] = descending ? many_keys - 1 - i : i;
    std::vector<std::size_t> ascending(many_keys);
    for (std::size_t i = 0; i < many_keys; ++i) ascending[i] = i;
    return {keys_object(order), keys_object(ascending)};
}

// 170,000 members under 1,000 keys written round-robin: each key keeps its last value.
Shape duplicates() {
    constexpr std::size_t members = 170'000, distinct = 1000;
    Shape s{"{", "{"};
    for (std::size_t i = 0; i < members; ++i) {
        if (i) s.id += ',';
        s.id += key(i % distinct) + ":" + std::to_string(i / distinct % 10);
    }
    for (std::size_t k = 0; k < distinct; ++k) {
        if (k) s.echoed += ',';
        std::size_t last = (members - 1 - k) / distinct * distinct + k;
        s.echoed += key(k) + ":" + std::to_string(last / distinct % 10);
    }
    s.id += "}";
    s.echoed += "}";
    return s;
}

// 140,000 small objects, each to be sorted on its own.
Shape many_small_objects() {
    Shape s{"[", "["};
    for (int i = 0; i < 140'000; ++i) {
        if (i) {
            s.id += ',';
            s.echoed += ',';
        }
        s.id += R"({"b":1,"a":0})";
        s.echoed += R"({"a":0,"b":1})";
    }
    return {s.id + "]", s.echoed + "]"};
}

// One string of escapes that the writer spells differently from the client.
Shape long_string() {
    Shape s{"\"", "\""};
    for (int i = 0; i < 80'000; ++i) {
        s.id += R"(a\n\u0001\/\u00e9\"\\)";
        s.echoed += "a\\n\\u0001/\xC3\xA9\\\"\\\\";
    }
    return {s.id + "\"", s.echoed + "\""};
}

struct ShapeCase {
    const char* name;
    Shape (*make)();
    friend std::ostream& operator<<(std::ostream& out, const ShapeCase& c) { return out << c.name; }
};

const ShapeCase shape_cases[] = {
    {"DeepObjects", deep_objects},
    {"DeepMixed", deep_mixed},
    {"AscendingKeys", [] { return keys_in(false); }},
    {"DescendingKeys", [] { return keys_in(true); }},
    {"Duplicates", duplicates},
    {"ManySmallObjects", many_small_objects},
    {"LongString", long_string},
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class LargeId : public ::testing::TestWithParam<ShapeCase> {
protected:
    void SetUp() override {
        shape = GetParam().make();
        ASSERT_GT(shape.id.size(), body_limit * 3 / 4) << "the shape should fill most of a body";
    }
    Shape shape;
};

TEST_P(LargeId, PostIsEchoedExactlyInLinearTime) {
    auto state = LedgerState::new_state();
    struct Form {
        std::string body;
        std::string answer;
    } forms[] = {
        {R"({"jsonrpc":"2.0","method":"getFoo","id":)" + shape.id + "}",
         R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":)" + shape.echoed +
             R"(,"jsonrpc":"2.0"})"},
        {R"(["2.0",)" + shape.id + R"(,"getSlot"])", R"({"id":)" + shape.echoed + R"(,"jsonrpc":"2.0","result":0})"},
    };
    for (auto& form : forms) {
        ASSERT_LE(form.body.size(), body_limit);
        HttpRequest request;
        request.method = "POST";
        request.target = "/";
        request.headers.add("content-type", "application/json");
        request.body = std::move(form.body);

        const double start = thread_cpu_seconds();
        HttpResponse response = test::rpc_answer(*state, request);
        const double spent = thread_cpu_seconds() - start;

        EXPECT_EQ(response.status, 200u);
        EXPECT_TRUE(response.body == form.answer)
            << "answer differs; first 200 bytes: " << response.body.substr(0, 200);
        EXPECT_LT(spent, cpu_seconds_bound);
    }
}

TEST_P(LargeId, SubscribeIsAcknowledgedExactlyInLinearTime) {
    const std::string text = R"({"jsonrpc":"2.0","method":"subscribe","id":)" + shape.id + "}";
    const double start = thread_cpu_seconds();
    auto reply = websocket_reply(text);
    const double spent = thread_cpu_seconds() - start;

    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply == R"({"id":)" + shape.echoed + R"(,"jsonrpc":"2.0","result":"subscribed"})")
        << "reply differs; first 200 bytes: " << reply->substr(0, 200);
    EXPECT_LT(spent, cpu_seconds_bound);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeId, ::testing::ValuesIn(shape_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
