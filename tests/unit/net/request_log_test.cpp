#include "net/request_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quiven;

namespace {

// A steady time that the lines below show as `unix_micros` after the epoch: they are read
// with no offset between the clocks.
std::chrono::steady_clock::time_point at(std::int64_t unix_micros) {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(unix_micros));
}

// The lines the writer makes of `facts`: queued as records, taken, read and formatted by one
// formatter, as the writer does with a batch.
std::string lines_of(const std::vector<RequestFacts>& facts) {
    RequestRecordQueue queue(1 << 20);
    for (const auto& f : facts) EXPECT_TRUE(queue.push(f));
    RequestRecordBatch batch;
    const std::atomic<bool> no_wake{false};
    queue.take(batch, std::chrono::milliseconds(0), no_wake);
    RequestLineFormatter formatter;
    RequestLine line;
    std::string out;
    while (batch.next(line, std::chrono::nanoseconds(0))) {
        const std::size_t before = out.size();
        out.resize(before + RequestLineFormatter::max_bytes(line));
        char* end = formatter.write(out.data() + before, line);
        out.resize(static_cast<std::size_t>(end - out.data()));
    }
    EXPECT_TRUE(batch.empty());
    return out;
}

std::string line_of(const RequestFacts& facts) { return lines_of({facts}); }

RpcCallRecord rpc_record(std::string method, std::string id_json, std::optional<std::int32_t> error) {
    RpcCallRecord record;
    record.read = true;
    record.method = std::move(method);
    record.id_json = std::move(id_json);
    record.error_code = error;
    return record;
}

TEST(RequestLine, KeysInTheirFixedOrder) {
    const RpcCallRecord failed = rpc_record("getBalance", R"("x")", -32602);
    const RpcCallRecord unread;
    const RpcCallRecord lowest = rpc_record("m", "null", std::numeric_limits<std::int32_t>::min());
    const RpcCallRecord positive = rpc_record("m", "[1,2]", 7);
    const RpcCallRecord answered = rpc_record("sendTransaction", "18446744073709551615", std::nullopt);
    // A method is JSON text, written as a JSON string: its quotes and control characters escaped.
    const RpcCallRecord odd_method = rpc_record("a\"b\\c\n\x01\u00e9", R"("\u0000")", -32601);
    struct Case {
        RequestFacts facts;
        std::string line;
    };
    const std::vector<Case> cases{
        {{at(1'781'584'546'123'456), {"127.0.0.1:40312", RequestProtocol::http1, "POST", "/", 200, 87}, &failed},
         R"({"time":"2026-06-16T04:35:46.123456Z","peer":"127.0.0.1:40312","protocol":"http/1.1",)"
         R"("http_method":"POST","route":"/","status":200,"rpc_method":"getBalance","rpc_id":"x",)"
         R"("rpc_error":-32602,"duration_us":87})"
         "\n"},
        // No JSON-RPC request read: no rpc keys, whether the record is missing or empty.
        {{at(0), {"[::1]:5", RequestProtocol::h2c, "GET", "/nowhere", 404, 0}, &unread},
         R"({"time":"1970-01-01T00:00:00.000000Z","peer":"[::1]:5","protocol":"h2c","http_method":"GET",)"
         R"("route":"/nowhere","status":404,"duration_us":0})"
         "\n"},
        {{at(951'782'400'000'001), {"10.0.0.1:1", RequestProtocol::ws, "GET", "/ws", 101, 12}, nullptr},
         R"({"time":"2000-02-29T00:00:00.000001Z","peer":"10.0.0.1:1","protocol":"ws","http_method":"GET",)"
         R"("route":"/ws","status":101,"duration_us":12})"
         "\n"},
        {{at(4'102'444'799'999'999),
          {"[fe80::1%lo]:65535", RequestProtocol::h2c, "POST", "/", 200, 18'446'744'073'709'551'615u},
          &lowest},
         R"({"time":"2099-12-31T23:59:59.999999Z","peer":"[fe80::1%lo]:65535","protocol":"h2c",)"
         R"("http_method":"POST","route":"/","status":200,"rpc_method":"m","rpc_id":null,)"
         R"("rpc_error":-2147483648,"duration_us":18446744073709551615})"
         "\n"},
        {{at(1'000'000), {"p", RequestProtocol::http1, "POST", "/", 200, 1}, &positive},
         R"({"time":"1970-01-01T00:00:01.000000Z","peer":"p","protocol":"http/1.1","http_method":"POST",)"
         R"("route":"/","status":200,"rpc_method":"m","rpc_id":[1,2],"rpc_error":7,"duration_us":1})"
         "\n"},
        {{at(999'999), {"p", RequestProtocol::http1, "POST", "/", 200, 3}, &answered},
         R"({"time":"1970-01-01T00:00:00.999999Z","peer":"p","protocol":"http/1.1","http_method":"POST",)"
         R"("route":"/","status":200,"rpc_method":"sendTransaction","rpc_id":18446744073709551615,)"
         R"("duration_us":3})"
         "\n"},
        {{at(59'999'999), {"p", RequestProtocol::http1, "POST", "/", 200, 5}, &odd_method},
         R"({"time":"1970-01-01T00:00:59.999999Z","peer":"p","protocol":"http/1.1","http_method":"POST",)"
         R"("route":"/","status":200,"rpc_method":"a\"b\\c\n\u0001)"
         "\u00e9"
         R"(","rpc_id":"\u0000","rpc_error":-32601,"duration_us":5})"
         "\n"},
    };
    // One at a time, then all in one batch through one formatter: the time kept from one line
    // to the next (the seconds above go back and forth) must not leak into another line.
    std::string all;
    for (const auto& c : cases) {
        EXPECT_EQ(line_of(c.facts), c.line);
        all += c.line;
    }
    std::vector<RequestFacts> facts;
    for (const auto& c : cases) facts.push_back(c.facts);
    EXPECT_EQ(lines_of(facts), all);
}

TEST(RequestLine, TextsFromTheWireStayPrintableAsciiAndBounded) {
    RequestFacts facts{at(0), {"p", RequestProtocol::http1, "G\"T", "/a\\b\x01\xff\"", 400, 0}, nullptr};
    EXPECT_NE(line_of(facts).find(R"("http_method":"G\"T","route":"/a\\b%01%FF\"",)"), std::string::npos)
        << line_of(facts);

    // A text one byte past its bound is cut; one at its bound is not. Only the kept bytes are queued.
    struct Case {
        std::size_t route_bytes;
        std::size_t method_bytes;
        std::size_t peer_bytes;
    };
    for (const Case c : {Case{10'000, 1'000, 5'000}, Case{257, 33, 257}, Case{256, 32, 256}}) {
        const std::string route = "/" + std::string(c.route_bytes - 1, 'r');
        const std::string method(c.method_bytes, 'M');
        const std::string peer(c.peer_bytes, '1');
        facts.request.route = route;
        facts.request.http_method = method;
        facts.request.peer = peer;
        const auto shown = [](const std::string& text, std::size_t limit) {
            return '"' + text.substr(0, limit) + (text.size() > limit ? "\u2026\"" : "\"");
        };
        const std::string line = line_of(facts);
        EXPECT_NE(line.find(R"("peer":)" + shown(peer, RequestFacts::max_route_bytes) + ","), std::string::npos);
        EXPECT_NE(line.find(R"("http_method":)" + shown(method, RequestFacts::max_http_method_bytes) + ","),
                  std::string::npos);
        EXPECT_NE(line.find(R"("route":)" + shown(route, RequestFacts::max_route_bytes) + ","), std::string::npos);
        EXPECT_LT(line.size(), 1024u);
        EXPECT_LT(RequestRecordQueue::record_bytes(facts), 700u);
    }
}

TEST(RequestLine, EveryByteValueIsShownByItsRuleWhereverItStands) {
    // Each byte value at the start of a text, after a plain run, twice in a row and at the end:
    // the formatter copies plain runs whole and stops at each byte that needs more.
    const auto wire_shown = [](unsigned char c) -> std::string {
        if (c == '"' || c == '\\') return std::string{'\\', static_cast<char>(c)};
        if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
        static constexpr char hex[] = "0123456789ABCDEF";
        return std::string{'%', hex[c >> 4], hex[c & 0xF]};
    };
    const auto json_shown = [](unsigned char c) -> std::string {
        switch (c) {
            case '"': return R"(\")";
            case '\\': return R"(\\)";
            case '\b': return R"(\b)";
            case '\f': return R"(\f)";
            case '\n': return R"(\n)";
            case '\r': return R"(\r)";
            case '\t': return R"(\t)";
            default: break;
        }
        if (c >= 0x20) return std::string(1, static_cast<char>(c));
        static constexpr char hex[] = "0123456789abcdef";
        return std::string{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    };
    for (unsigned value = 0; value < 256; ++value) {
        const auto c = static_cast<unsigned char>(value);
        const std::string text = std::string(1, static_cast<char>(c)) + "ab" + std::string(2, static_cast<char>(c));
        const RpcCallRecord rpc = rpc_record(text, "1", std::nullopt);
        const RequestFacts facts{at(0), {text, RequestProtocol::http1, text, text, 200, 0}, &rpc};
        const std::string wire = '"' + wire_shown(c) + "ab" + wire_shown(c) + wire_shown(c) + '"';
        const std::string json = '"' + json_shown(c) + "ab" + json_shown(c) + json_shown(c) + '"';
        EXPECT_EQ(line_of(facts), R"({"time":"1970-01-01T00:00:00.000000Z","peer":)" + wire +
                                      R"(,"protocol":"http/1.1","http_method":)" + wire + R"(,"route":)" + wire +
                                      R"(,"status":200,"rpc_method":)" + json + R"(,"rpc_id":1,"duration_us":0})" +
                                      "\n")
            << "byte " << value;
    }
}

TEST(RequestLine, StatusIsWrittenInFullWhateverItsDigits) {
    for (const unsigned status : {0u, 7u, 99u, 100u, 101u, 599u, 999u, 1000u, 4294967295u}) {
        const RequestFacts facts{at(0), {"p", RequestProtocol::http1, "GET", "/", status, 0}, nullptr};
        EXPECT_NE(line_of(facts).find(R"(,"status":)" + std::to_string(status) + ","), std::string::npos)
            << line_of(facts);
    }
}

TEST(RequestRecordQueue, CountsWhatDidNotFitIntoTheNextRecordThatDoes) {
    const RequestFacts facts{at(0), {"127.0.0.1:1", RequestProtocol::http1, "GET", "/", 200, 1}, nullptr};
    // Room for two records.
    RequestRecordQueue queue(2 * RequestRecordQueue::record_bytes(facts) + 10);
    EXPECT_TRUE(queue.push(facts));
    EXPECT_TRUE(queue.push(facts));
    EXPECT_FALSE(queue.push(facts));
    EXPECT_FALSE(queue.push(facts));
    EXPECT_EQ(queue.dropped_total(), 2u);

    const auto lines = [](RequestRecordBatch& records) {
        std::vector<std::uint64_t> dropped;
        RequestLine line;
        while (records.next(line, std::chrono::nanoseconds(0))) dropped.push_back(line.dropped);
        return dropped;
    };
    RequestRecordBatch batch;
    const std::atomic<bool> no_wake{false};
    EXPECT_EQ(queue.take(batch, std::chrono::milliseconds(0), no_wake), 2u);
    EXPECT_EQ(lines(batch), (std::vector<std::uint64_t>{0, 0}));

    // The next record queued says how many went missing just before it, and only it does.
    EXPECT_TRUE(queue.push(facts));
    EXPECT_TRUE(queue.push(facts));
    queue.take(batch, std::chrono::milliseconds(0), no_wake);
    EXPECT_EQ(lines(batch), (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(queue.dropped_total(), 2u);
    const std::string line = line_of(facts);
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");

    // After a stop nothing is queued any more, and the writer is not held up.
    queue.stop();
    EXPECT_FALSE(queue.push(facts));
    queue.take(batch, std::chrono::hours(1), no_wake);
    EXPECT_TRUE(batch.empty());
}

TEST(RequestRecordQueue, LanesOfSeveralThreadsComeOutInTimeOrderEachCountingItsOwnDrops) {
    const auto facts = [](std::int64_t micros, const char* route) {
        return RequestFacts{at(micros), {"p", RequestProtocol::http1, "GET", route, 200, 1}, nullptr};
    };
    // Room in each of the two lanes for three records of the first thread's size.
    RequestRecordQueue queue(2 * 3 * RequestRecordQueue::record_bytes(facts(0, "/a")) + 2, 2);
    // One thread after the other: each takes the next thread number, so they get a lane each.
    // The first answers at 1, 4, 5 µs and fills its lane, then loses two; the second at 2, 3, 6.
    std::thread([&] {
        for (const std::int64_t micros : {1, 4, 5, 7, 8}) queue.push(facts(micros, "/a"));
    }).join();
    std::thread([&] {
        for (const std::int64_t micros : {2, 3, 6}) EXPECT_TRUE(queue.push(facts(micros, "/b")));
    }).join();
    EXPECT_EQ(queue.dropped_total(), 2u);
    EXPECT_EQ(queue.queued(), 6u);

    RequestRecordBatch batch;
    const std::atomic<bool> no_wake{false};
    EXPECT_EQ(queue.take(batch, std::chrono::milliseconds(0), no_wake), 6u);
    std::string order;
    RequestLine line;
    while (batch.next(line, std::chrono::nanoseconds(0))) {
        order +=
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(line.time.time_since_epoch()).count());
        order += line.request.route;
        order += ' ';
    }
    EXPECT_EQ(order, "1/a 2/b 3/b 4/a 5/a 6/b ");

    // The drops belong to the first thread's lane: its next record carries them.
    std::thread([&] { EXPECT_TRUE(queue.push(facts(9, "/a"))); }).join();
    queue.take(batch, std::chrono::milliseconds(0), no_wake);
    ASSERT_TRUE(batch.next(line, std::chrono::nanoseconds(0)));
    EXPECT_EQ(line.dropped, 2u);
}

class RequestLogFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("request_log_test_" + std::to_string(::getpid()) + "_" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The file's text with each line's time of day left out: the writer takes it from the
    // wall clock, which the lines expected below do not know.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return without_times(text.str());
    }

    static std::string without_times(std::string text) {
        constexpr std::string_view key = R"({"time":")";
        constexpr std::size_t time_bytes = 27;  // 2026-12-16T04:15:46.123456Z
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            EXPECT_EQ(text.at(at + key.size() + time_bytes), '"') << text.substr(at, 100);
            text.erase(at + key.size(), time_bytes);
        }
        return text;
    }

    static RequestFacts facts(const char* route) {
        return RequestFacts{at(0), {"127.0.0.1:1", RequestProtocol::http1, "GET", route, 200, 1}, nullptr};
    }

    static std::string expected(const char* route) { return without_times(line_of(facts(route))); }

    std::filesystem::path dir_;
};

TEST_F(RequestLogFile, AppendsLinesAndReopensTheFileForRotation) {
    const auto path = dir_ / "requests.log";
    { std::ofstream(path) << "kept\n"; }
    auto log = RequestLog::open(path.string());
    ASSERT_TRUE(log) << log.error();
    (*log)->record(facts("/a"));
    (*log)->record(facts("/b"));
    (*log)->flush();
    EXPECT_EQ(read(path), "kept\n" + expected("/a") + expected("/b"));

    // Rotation: the file is moved away, then the log is told to reopen its name.
    const auto rotated = dir_ / "requests.log.1";
    std::filesystem::rename(path, rotated);
    (*log)->record(facts("/c"));
    (*log)->reopen();
    (*log)->flush();
    (*log)->record(facts("/d"));
    log->reset();  // writes what is queued before closing
    EXPECT_EQ(read(rotated), "kept\n" + expected("/a") + expected("/b") + expected("/c"));
    EXPECT_EQ(read(path), expected("/d"));
}

TEST_F(RequestLogFile, EveryLineOfManyThreadsIsWrittenOnceAndInEachThreadsOrder) {
    // More threads than lanes, recording while the writer takes batches: no line is lost to a
    // writer that missed its wake-up, and the stop writes what was queued last.
    const auto path = dir_ / "requests.log";
    auto log = RequestLog::open(path.string(), 16 * 1024 * 1024, std::chrono::milliseconds(1));
    ASSERT_TRUE(log) << log.error();
    constexpr int threads = 5;
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string peer = "thread" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                const std::string route = "/" + std::to_string(i);
                (*log)->record(RequestFacts{
                    std::chrono::steady_clock::now(), {peer, RequestProtocol::http1, "GET", route, 200, 1}, nullptr});
            }
        });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ((*log)->dropped_total(), 0u);
    log->reset();

    std::ifstream in(path);
    std::vector<int> next(threads, 0);
    std::string text;
    int lines = 0;
    while (std::getline(in, text)) {
        ++lines;
        const auto peer_at = text.find(R"("peer":"thread)");
        const auto route_at = text.find(R"("route":"/)");
        ASSERT_NE(peer_at, std::string::npos) << text;
        ASSERT_NE(route_at, std::string::npos) << text;
        const int t = std::stoi(text.substr(peer_at + 14));
        ASSERT_LT(t, threads);
        EXPECT_EQ(std::stoi(text.substr(route_at + 10)), next[t]) << text;
        next[t] = std::stoi(text.substr(route_at + 10)) + 1;
    }
    EXPECT_EQ(lines, threads * per_thread);
    EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

TEST_F(RequestLogFile, ReopenThatFailsKeepsWritingToTheOpenFile) {
    const auto sub = dir_ / "sub";
    std::filesystem::create_directories(sub);
    const auto path = sub / "requests.log";
    auto log = RequestLog::open(path.string());
    ASSERT_TRUE(log) << log.error();
    const auto rotated = dir_ / "requests.log.1";
    std::filesystem::rename(path, rotated);
    std::filesystem::remove_all(sub);
    (*log)->reopen();
    (*log)->flush();
    (*log)->record(facts("/still"));
    log->reset();
    EXPECT_EQ(read(rotated), expected("/still"));
}

TEST_F(RequestLogFile, RefusesAFileThatCannotBeOpened) {
    auto log = RequestLog::open((dir_ / "missing" / "requests.log").string());
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), "No such file or directory");
}

TEST_F(RequestLogFile, AFullQueueDropsInsteadOfWaitingForTheDisk) {
    // A pipe that nobody reads stands for a disk that does not keep up: once its buffer is full
    // the writer is stuck in write(), and the workers must not be.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto path = "/dev/fd/" + std::to_string(fds[1]);
    auto log = RequestLog::open(path, 4096, std::chrono::milliseconds(0));
    ASSERT_TRUE(log) << log.error();
    for (int i = 0; i < 100'000 && (*log)->dropped_total() == 0; ++i) (*log)->record(facts("/fill"));
    EXPECT_GT((*log)->dropped_total(), 0u);

    // Drain the pipe so the writer gets going again; the first line after the drops carries their count.
    std::string drained;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            drained.append(buffer, static_cast<std::size_t>(n));
        }
    });
    (*log)->flush();
    const std::uint64_t dropped = (*log)->dropped_total();
    (*log)->record(facts("/after"));
    log->reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::string tail = without_times(line_of(facts("/after")));
    tail.insert(tail.size() - 2, R"(,"dropped":)" + std::to_string(dropped));
    drained = without_times(drained);
    ASSERT_GE(drained.size(), tail.size());
    EXPECT_EQ(drained.substr(drained.size() - tail.size()), tail);
}

}  // namespace
