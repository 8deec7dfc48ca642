/*
 * Checks the request log from the text of one line up to the file on disk. append_request_line
 * leaves a line open, without its closing brace, so that a "dropped" count can still be added when
 * the line is finished; line_of() gives that open form and expected() the finished one. Recording
 * only queues a line and a writer puts it on disk later, so the file tests look at a file only
 * after flush() or after the log has been destroyed. Each file test works in a directory of its
 * own.
 */
#include "main/request_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quiven;

namespace {

// Compiles only where the clock's own duration is at least as fine as a microsecond, so no digit
// of the argument can be lost.
std::chrono::system_clock::time_point at(std::int64_t unix_micros) {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(unix_micros));
}

std::string line_of(const RequestFacts& facts) {
    std::string out;
    append_request_line(out, facts);
    return out;
}

// Setting read is what lets the rpc keys appear in a line. id_json is JSON text already, quotes
// included, and goes into the line as it stands: the id "x" must be passed with its quotes.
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
    struct Case {
        RequestFacts facts;
        std::string line;
    };
    // The third time is one microsecond into 29 February 2000, so it tests the leap day of a
    // century year and the leading zeros of the fraction: 000001, not 1.
    const std::vector<Case> cases{
        {{at(1'781'584'546'123'456), "127.0.0.1:40312", RequestProtocol::http1, "POST", "/", 200, &failed, 87},
         R"({"time":"2026-06-16T04:35:46.123456Z","peer":"127.0.0.1:40312","protocol":"http/1.1",)"
         R"("http_method":"POST","route":"/","status":200,"rpc_method":"getBalance","rpc_id":"x",)"
         R"("rpc_error":-32602,"duration_us":87)"},
        // No JSON-RPC request read: no rpc keys, whether the record is missing or empty.
        {{at(0), "[::1]:5", RequestProtocol::h2c, "GET", "/nowhere", 404, &unread, 0},
         R"({"time":"1970-01-01T00:00:00.000000Z","peer":"[::1]:5","protocol":"h2c","http_method":"GET",)"
         R"("route":"/nowhere","status":404,"duration_us":0)"},
        {{at(951'782'400'000'001), "10.0.0.1:1", RequestProtocol::ws, "GET", "/ws", 101, nullptr, 12},
         R"({"time":"2000-02-29T00:00:00.000001Z","peer":"10.0.0.1:1","protocol":"ws","http_method":"GET",)"
         R"("route":"/ws","status":101,"duration_us":12)"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_of(c.facts), c.line);
}

TEST(RequestLine, TextsFromTheWireStayPrintableAsciiAndBounded) {
    // Quote and backslash get a JSON backslash, while the bytes 0x01 and 0xFF, which are not
    // printable ASCII, become %01 and %FF.
    RequestFacts facts{at(0), "p", RequestProtocol::http1, "G\"T", "/a\\b\x01\xff\"", 400, nullptr, 0};
    EXPECT_NE(line_of(facts).find(R"("http_method":"G\"T","route":"/a\\b%01%FF\"",)"), std::string::npos)
        << line_of(facts);

    // Of these 10,001 bytes the first max_route_bytes stay, followed by an ellipsis inside the
    // quotes. The comma in the search below proves that the value ends there.
    const std::string long_route = "/" + std::string(10'000, 'r');
    facts.route = long_route;
    const std::string line = line_of(facts);
    const std::string kept = '"' + long_route.substr(0, RequestFacts::max_route_bytes) + "\u2026\"";
    EXPECT_NE(line.find(R"("route":)" + kept + ","), std::string::npos);
    EXPECT_LT(line.size(), 512u);
}

TEST(RequestLineQueue, CountsWhatDidNotFitIntoTheNextLineThatDoes) {
    // Room for two lines of this size with the tail the queue keeps for each.
    const std::string open_line = R"({"n":)" + std::string(50, '1');
    // open_line has 55 bytes, so with 40 allowed for its tail two lines take 190 of the 200 bytes
    // and a third finds only 10 left.
    RequestLineQueue queue(2 * (open_line.size() + 40) + 10);
    EXPECT_TRUE(queue.push(open_line));
    EXPECT_TRUE(queue.push(open_line));
    EXPECT_FALSE(queue.push(open_line));
    EXPECT_FALSE(queue.push(open_line));
    EXPECT_EQ(queue.dropped_total(), 2u);

    std::string batch;
    const std::atomic<bool> no_wake{false};
    EXPECT_EQ(queue.take(batch, std::chrono::milliseconds(0), no_wake), 2u);
    // Both drops came after these two lines were queued, so neither line mentions them; the count
    // waits for the next line that is accepted.
    EXPECT_EQ(batch, open_line + "}\n" + open_line + "}\n");

    // The next line written says how many went missing just before it, and only it does.
    EXPECT_TRUE(queue.push(open_line));
    EXPECT_TRUE(queue.push(open_line));
    queue.take(batch, std::chrono::milliseconds(0), no_wake);
    // batch still held the first two lines before this take(), so the comparison also shows that
    // take() replaces the text instead of appending to it.
    EXPECT_EQ(batch, open_line + R"(,"dropped":2})" + "\n" + open_line + "}\n");
    // Reporting the drops in a line does not reset the running total.
    EXPECT_EQ(queue.dropped_total(), 2u);

    // After a stop nothing is queued any more, and the writer is not held up.
    queue.stop();
    EXPECT_FALSE(queue.push(open_line));
    // A take() that ignored the stop would hang here for an hour rather than fail.
    queue.take(batch, std::chrono::hours(1), no_wake);
    EXPECT_TRUE(batch.empty());
}

class RequestLogFile : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() / ("request_log_test_" + std::to_string(::getpid()) + "_" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that ended early may have left a directory of the same name, and its log
        // would be appended to.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // All but the route is fixed, the time included, so the finished line can be worked out
    // beforehand.
    static RequestFacts facts(const char* route) {
        return RequestFacts{at(0), "127.0.0.1:1", RequestProtocol::http1, "GET", route, 200, nullptr, 1};
    }

    static std::string expected(const char* route) { return line_of(facts(route)) + "}\n"; }

    std::filesystem::path dir_;
};

TEST_F(RequestLogFile, AppendsLinesAndReopensTheFileForRotation) {
    const auto path = dir_ / "requests.log";
    { std::ofstream(path) << "kept\n"; }
    // The file already holds text, so the first comparison also shows that opening appends and
    // does not truncate.
    auto log = RequestLog::open(path.string());
    ASSERT_TRUE(log) << log.error();
    (*log)->record(facts("/a"));
    (*log)->record(facts("/b"));
    (*log)->flush();
    EXPECT_EQ(read(path), "kept\n" + expected("/a") + expected("/b"));

    // Rotation: the file is moved away, then the log is told to reopen its name.
    const auto rotated = dir_ / "requests.log.1";
    // The open descriptor follows the renamed file, so "/c", recorded before reopen(), still
    // belongs in requests.log.1. The flush() after reopen() has the switch done before "/d" is
    // recorded.
    std::filesystem::rename(path, rotated);
    (*log)->record(facts("/c"));
    (*log)->reopen();
    (*log)->flush();
    (*log)->record(facts("/d"));
    log->reset();  // writes what is queued before closing
    EXPECT_EQ(read(rotated), "kept\n" + expected("/a") + expected("/b") + expected("/c"));
    EXPECT_EQ(read(path), expected("/d"));
}

TEST_F(RequestLogFile, ReopenThatFailsKeepsWritingToTheOpenFile) {
    const auto sub = dir_ / "sub";
    std::filesystem::create_directories(sub);
    const auto path = sub / "requests.log";
    auto log = RequestLog::open(path.string());
    ASSERT_TRUE(log) << log.error();
    const auto rotated = dir_ / "requests.log.1";
    std::filesystem::rename(path, rotated);
    // With the directory gone the old name cannot be created again, so the reopen fails. The
    // renamed file lies one level up and survives.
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
    // The text is the system's message for ENOENT: open() does not create missing parent
    // directories.
    EXPECT_EQ(log.error(), "No such file or directory");
}

TEST_F(RequestLogFile, AFullQueueDropsInsteadOfWaitingForTheDisk) {
    // A pipe that nobody reads stands for a disk that does not keep up: once its buffer is full
    // the writer is stuck in write(), and the workers must not be.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Opening this path gives the log a descriptor of its own, so the pipe then has two write
    // ends: the log's and fds[1].
    const auto path = "/dev/fd/" + std::to_string(fds[1]);
    auto log = RequestLog::open(path, 4096, std::chrono::milliseconds(0));
    ASSERT_TRUE(log) << log.error();
    // Ends at the first drop; the bound makes a queue that never drops fail the next check instead
    // of looping forever.
    for (int i = 0; i < 100'000 && (*log)->dropped_total() == 0; ++i) (*log)->record(facts("/fill"));
    EXPECT_GT((*log)->dropped_total(), 0u);

    // Drain the pipe so the writer gets going again; the first line after the drops carries their count.
    std::string drained;
    // Must run before flush(), which would otherwise wait for a writer stuck on the full pipe.
    // Only this thread touches drained until join(), so it needs no lock.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            // Zero means that every write end is closed.
            if (n <= 0) break;
            drained.append(buffer, static_cast<std::size_t>(n));
        }
    });
    (*log)->flush();
    // Nothing else records, and no drop has been reported yet, so the total is also the count that
    // "/after" must carry.
    const std::uint64_t dropped = (*log)->dropped_total();
    (*log)->record(facts("/after"));
    log->reset();
    ::close(fds[1]);
    // Returns only because both write ends are closed by now, the log's by reset() and fds[1] just
    // above.
    reader.join();
    ::close(fds[0]);
    const std::string tail = line_of(facts("/after")) + R"(,"dropped":)" + std::to_string(dropped) + "}\n";
    // Keeps the subtraction below from wrapping around. Only the tail is compared because the
    // number of "/fill" lines depends on timing.
    ASSERT_GE(drained.size(), tail.size());
    EXPECT_EQ(drained.substr(drained.size() - tail.size()), tail);
}

}  // namespace
