/*
 * Checks the HTTP message types that are reused between requests, and the name comparison their
 * header lookup relies on. A header list and a response are filled, emptied and filled again, to
 * show that nothing old stays visible while the storage is kept. The last test runs a handler of
 * each form against a fresh response.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "handlers/http_types.hpp"

using namespace quiven;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copying what begin() to end() spans gives a value that can be compared whole, so order, spelling
// and leftover fields all count.
Fields fields(const HeaderList& headers) { return Fields(headers.begin(), headers.end()); }

TEST(Iequals, FoldsAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"CONTENT-TYPE", "content-type", true},
        {"content-type", "content-typ", false},
        {"", "", true},
        {"a", "b", false},
        // '@' and '`' sit 32 apart like 'A' and 'a' but are not letters.
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    // Both orders are tried, as a fold applied to one side only could pass in one direction and
    // fail in the other. The last pair is a UTF-8 letter whose second bytes, 0x89 and 0xA9, also
    // sit 32 apart.
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " " << c.a;
    }
}

// A list reused for one message after another keeps dropped fields' strings behind its
// live ones; whatever the history, it must hold exactly the fields of the last message.
TEST(HeaderList, ReusedListHoldsExactlyTheFieldsOfTheLatestMessage) {
    HeaderList h;
    const std::string long_value(200, 'v');
    h.add("Content-Type", "application/json");
    h.add("Vary", "origin");
    h.add("X-Long", long_value);
    h.add("vary", "accept-encoding");
    // One call drops both fields, whatever their case, and the others keep their order.
    h.remove("VARY");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "application/json"}, {"X-Long", long_value}}));
    EXPECT_EQ(h.get("vary"), std::nullopt);

    h.add("a", "1");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "application/json"}, {"X-Long", long_value}, {"a", "1"}}));

    // Setting a field drops the old one and puts the new one last, with the new spelling of its
    // name.
    h.set("content-type", "text/plain");
    EXPECT_EQ(fields(h), (Fields{{"X-Long", long_value}, {"a", "1"}, {"content-type", "text/plain"}}));
    EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");

    h.clear();
    EXPECT_EQ(h.size(), 0u);
    EXPECT_EQ(h.begin(), h.end());
    EXPECT_FALSE(h.contains("x-long"));
    // Measured after clear() and before the next fields, so any allocation made for them would
    // show as a difference.
    const std::size_t held = h.heap_bytes();
    h.add("b", "2");
    h.add("c", "");
    EXPECT_EQ(fields(h), (Fields{{"b", "2"}, {"c", ""}}));
    // The strings kept from before serve the new fields.
    EXPECT_EQ(h.heap_bytes(), held);

    HeaderList copy = h;
    copy.add("d", "4");
    EXPECT_EQ(fields(h), (Fields{{"b", "2"}, {"c", ""}}));
    EXPECT_EQ(fields(copy), (Fields{{"b", "2"}, {"c", ""}, {"d", "4"}}));
}

TEST(HttpResponse, ResetLeavesAFreshAnswerButKeepsTheStorage) {
    HttpResponse r;
    r.status = 413;
    // The value and the body are too long for a string's internal buffer, so there is real heap
    // storage to keep.
    r.headers.add("content-type", std::string(100, 't'));
    r.body = std::string(1000, 'b');
    r.websocket_upgrade = true;
    // The capacity must be read before the reset to have something to compare with.
    const std::size_t body_capacity = r.body.capacity();
    reset(r);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.size(), 0u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.websocket_upgrade);
    EXPECT_EQ(r.body.capacity(), body_capacity);
}

// Both forms of application reach the caller's response.
TEST(Handler, TakesAFillingAndAReturningFunction) {
    const Handler filling = [](const HttpRequest& request, HttpResponse& response) {
        response.status = 201;
        response.body = request.target;
    };
    const Handler returning = [](const HttpRequest& request) { return text_response(202, request.target); };
    HttpRequest request;
    request.target = "/t";
    for (const auto& [handler, status] : {std::pair{filling, 201u}, std::pair{returning, 202u}}) {
        HttpResponse into;
        handler(request, into);
        EXPECT_EQ(into.status, status);
        EXPECT_EQ(into.body, "/t");
    }
    // A handler built from no function tests as false, so a caller can check for one before
    // calling it.
    EXPECT_FALSE(Handler());
}

}  // namespace
