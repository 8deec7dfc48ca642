// Heap allocations of the server's answer path, counted by replacing the global operator
// new in this program alone (the unit tests keep the standard one). A kept-alive HTTP/1.1
// connection asking getBalance again and again must reach a state where an answer costs
// no allocation at all: request fields, body, JSON, answer and headers all reuse what
// the connection and the thread already hold.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/http1_session.hpp"
#include "net/request_log.hpp"
#include "net/request_recorder.hpp"
#include "net/router.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quiven;
namespace asio = boost::asio;

std::string rpc(const std::string& method, const std::string& params, const std::string& id = "1") {
    const std::string body =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server's application and one HTTP/1.1 session on a loopback TCP connection (the
// in-memory test stream allocates for each read; the socket's operations use Asio's
// recycled storage, as in the server). With a recorder, as with --log-requests.
class Connection {
public:
    explicit Connection(RequestRecorder* recorder = nullptr)
        : app_(make_app(LedgerState::new_state())), acceptor_(ioc_), server_(ioc_), client_(ioc_) {
        const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(loopback.protocol());
        acceptor_.bind(loopback);
        acceptor_.listen();
        client_.connect(acceptor_.local_endpoint());
        acceptor_.accept(server_);
        server_.non_blocking(true);
        session_ = std::make_unique<Http1Session<tcp::socket>>(server_, app_, Http1Limits{}, nullptr, recorder);
        asio::co_spawn(
            ioc_,
            [this]() -> asio::awaitable<void> {
                co_await session_->run("");
                done_ = true;
            },
            asio::detached);
        ioc_.poll();
    }
    ~Connection() {
        boost::system::error_code ignored;
        client_.close(ignored);
        ioc_.restart();
        while (!done_ && ioc_.run_one_for(std::chrono::seconds(5)) > 0) {
        }
    }

    // Sends `request`, lets the session answer it, and returns the allocations made
    // meanwhile on the server's side; the answer is in `answer`.
    std::size_t ask(const std::string& request) {
        asio::write(client_, asio::buffer(request));
        allocations = 0;
        counting = true;
        ioc_.restart();
        while (client_.available() == 0) ioc_.poll();
        counting = false;
        answer.resize(client_.available());
        asio::read(client_, asio::buffer(answer));
        return allocations;
    }

    std::string answer;

private:
    using tcp = asio::ip::tcp;

    Handler app_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket server_;
    tcp::socket client_;
    std::unique_ptr<Http1Session<tcp::socket>> session_;
    bool done_ = false;
};

// getBalance asked on a warm connection, in requests of several shapes: none may allocate.
void expect_no_allocation_once_warm(Connection& connection) {
    const std::string genesis = std::string("[\"") + genesis_address + "\"]";
    // The first requests size the connection's buffers and the thread's spare storage.
    for (int i = 0; i < 3; ++i) connection.ask(rpc("getBalance", genesis));
    ASSERT_NE(connection.answer.find(R"("value":1000000000000000000)"), std::string::npos) << connection.answer;

    // A request of a new shape may grow what the connection holds once; from then on
    // each answer must cost nothing.
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"the same request", rpc("getBalance", genesis)},
        {"an unknown address", rpc("getBalance", R"(["qvenx1nobody000000000000000000000000000000000"])")},
        {"a text id", rpc("getBalance", genesis, R"("request-0000000000000000000000001")")},
        {"an error", rpc("getBalance", "[]")},
        {"the first request again", rpc("getBalance", genesis)},
    };
    for (const auto& c : cases) {
        connection.ask(c.request);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(connection.ask(c.request), 0u) << c.what << ", request " << i;
            EXPECT_EQ(connection.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << connection.answer;
        }
    }
}

TEST(KeepAliveAllocations, GetBalanceNeedsNoneOnceTheConnectionIsWarm) {
    Connection connection;
    expect_no_allocation_once_warm(connection);
}

// With the request log the worker copies a record into the queue's storage, and the writer
// formats it in its own: neither allocates for a request.
TEST(KeepAliveAllocations, TheRequestLogAddsNone) {
    auto log = RequestLog::open("/dev/null");
    ASSERT_TRUE(log) << log.error();
    RequestRecorder recorder(**log, "127.0.0.1:40312");
    Connection connection(&recorder);
    expect_no_allocation_once_warm(connection);
    (*log)->flush();
}

// The count is real: a request the warm path does not cover is seen allocating.
TEST(KeepAliveAllocations, TheCountSeesAllocationsWhereThereAreSome) {
    Connection connection;
    for (int i = 0; i < 3; ++i) connection.ask(rpc("getBalance", R"(["x"])"));
    EXPECT_GT(connection.ask(rpc("getAccountInfo", R"(["qvenx1genesis00000000000000000000000000000000"])")), 0u);
}

}  // namespace
