// WebSocket fan-out load: SUBSCRIBERS connections read /ws on one thread while one more
// HTTP/1.1 connection posts sendTransaction at a steady RATE for SECONDS. Every transfer the
// server acknowledges should reach every subscriber once; the program counts what arrived,
// works out what was lost, and prints one JSON line for bench/run.py.
//
// After the handshake each subscriber reads its socket in large batches and takes the frames
// apart itself (bench/ws_reader.hpp): every text must be a transaction notification of the
// server's exact shape, and its signature is looked up among those seen so far, so that a
// duplicate or a notification of a transfer nobody acknowledged is counted as such instead of
// hiding a loss.
//
//   ws_fanout [--host H] [--port P] [--subscribers N] [--rate R] [--seconds S] [--drain D]
//
// Exit status 0 when the run took place (losses included), 1 when it could not.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ws_reader.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_awaitable = asio::use_awaitable;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8899";
    int subscribers = 100;
    int rate = 1000;     // transfers per second
    double seconds = 5;  // pacing window
    double drain = 30;   // longest wait for late notifications after the last answer
    std::string from = "qvenx1genesis00000000000000000000000000000000";
};

// Room for a few hundred notifications per read: one wake-up and one system call take many.
constexpr std::size_t read_buffer_bytes = 256 * 1024;

struct Subscriber {
    explicit Subscriber(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::vector<char> buffer = std::vector<char>(read_buffer_bytes);
    std::size_t held = 0;  // bytes at the front of `buffer` not taken apart yet
    std::uint64_t notifications = 0;
    std::uint64_t other = 0;
    // Which transfers (by their index in Run::signatures) this subscriber has been told of.
    std::vector<bool> seen;
    std::uint32_t next_guess = 0;
    bool failed = false;
};

struct Run {
    Options options;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    int connected = 0;
    int connect_failures = 0;
    std::uint64_t total = 0;  // transfers to send
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    std::uint64_t refused = 0;  // answers that were not a 200 with a result
    bool pacer_failed = false;
    Clock::time_point first_send{};
    Clock::time_point last_answer{};
    Clock::time_point last_notification{};
    std::uint64_t received = 0;    // well-formed transaction notifications, all subscribers
    std::uint64_t duplicates = 0;  // a transfer told twice to one subscriber
    std::uint64_t malformed = 0;   // texts that are no transaction notification, frames out of protocol
    // Every signature seen, in a notification or an answer, with its index.
    boost::unordered_flat_map<std::uint64_t, std::uint32_t> signatures;
    std::vector<std::uint64_t> hashes;  // by index
    std::vector<bool> signature_acked;  // by index
    // How many subscribers were told of each transfer, by index.
    std::vector<std::uint32_t> told;
    std::uint32_t next_answer_guess = 0;
};

// Signatures are random Base58 text; their 64-bit hash names them well enough for 10^5 of them.
// Every subscriber hears the transfers in the same order, so the index after the last one it
// heard is tried before the table.
std::uint32_t signature_index(Run& run, std::string_view signature, std::uint32_t guess) {
    const std::uint64_t hash = std::hash<std::string_view>{}(signature);
    if (guess < run.hashes.size() && run.hashes[guess] == hash) return guess;
    auto [it, inserted] = run.signatures.try_emplace(hash, static_cast<std::uint32_t>(run.hashes.size()));
    if (inserted) {
        run.hashes.push_back(hash);
        run.signature_acked.push_back(false);
        run.told.push_back(0);
    }
    return it->second;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Takes apart every whole frame in the subscriber's buffer and keeps the rest for the next read.
// Returns false once the connection is to end (a close frame, a protocol fault).
bool take_frames(Run& run, Subscriber& s, std::string& pongs) {
    using quiven::bench::FrameStatus;
    std::string_view bytes(s.buffer.data(), s.held);
    bool open = true;
    const std::uint64_t before = s.notifications;
    while (open) {
        quiven::bench::ServerFrame frame;
        std::size_t used = 0;
        const auto status = quiven::bench::next_server_frame(bytes, frame, used);
        if (status == FrameStatus::incomplete) break;
        if (status == FrameStatus::fault) {
            ++run.malformed;
            open = false;
            break;
        }
        bytes.remove_prefix(used);
        std::string_view signature;
        if (!frame.fin || frame.opcode == 0 || frame.opcode == 2) {
            // The server sends every message in one frame, and only text.
            ++run.malformed;
        } else if (frame.opcode == 1) {
            if (quiven::bench::parse_transaction_notification(frame.payload, signature)) {
                const std::uint32_t index = signature_index(run, signature, s.next_guess);
                s.next_guess = index + 1;
                if (s.seen.size() <= index) s.seen.resize(std::max<std::size_t>(index + 1, s.seen.size() * 2));
                if (s.seen[index]) {
                    ++run.duplicates;
                } else {
                    s.seen[index] = true;
                    ++run.told[index];
                }
                ++s.notifications;
                ++run.received;
            } else if (frame.payload.starts_with(R"({"jsonrpc":"2.0","method":"slotNotification",)")) {
                ++s.other;
            } else {
                ++run.malformed;
            }
        } else if (frame.opcode == 9) {
            // A ping (the server's after a long silence): answered, masked as a client must.
            ++s.other;
            if (frame.payload.size() <= 125) {
                pongs.push_back(static_cast<char>(0x8a));
                pongs.push_back(static_cast<char>(0x80 | frame.payload.size()));
                pongs.append(4, '\0');  // a zero mask leaves the payload as it is
                pongs.append(frame.payload);
            }
        } else if (frame.opcode == 8) {
            open = false;
        } else if (frame.opcode != 10) {
            ++run.malformed;
        }
    }
    if (s.notifications != before) run.last_notification = Clock::now();
    const std::size_t rest = bytes.size();
    if (rest != 0 && bytes.data() != s.buffer.data()) std::memmove(s.buffer.data(), bytes.data(), rest);
    s.held = rest;
    // A frame larger than the buffer: make room for it.
    if (open && s.held == s.buffer.size()) s.buffer.resize(s.buffer.size() * 2);
    return open;
}

asio::awaitable<void> subscribe(Run& run, Subscriber& s, tcp::endpoint endpoint) {
    try {
        co_await s.socket.async_connect(endpoint, use_awaitable);
        s.socket.set_option(tcp::no_delay(true));
        beast::websocket::detail::sec_ws_key_type key;
        beast::websocket::detail::make_sec_ws_key(key);
        const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + run.options.host +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                    std::string(key.data(), key.size()) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        co_await asio::async_write(s.socket, asio::buffer(upgrade), use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        co_await http::async_read_header(s.socket, buffer, parser, use_awaitable);
        beast::websocket::detail::sec_ws_accept_type accept;
        beast::websocket::detail::make_sec_ws_accept(accept, std::string_view(key.data(), key.size()));
        const auto& answer = parser.get();
        if (answer.result() != http::status::switching_protocols ||
            answer[http::field::sec_websocket_accept] != std::string_view(accept.data(), accept.size())) {
            throw std::runtime_error("handshake refused");
        }
        // Frames that came with the 101 are the first ones.
        const auto early = buffer.cdata();
        if (early.size() > s.buffer.size()) s.buffer.resize(early.size());
        std::memcpy(s.buffer.data(), early.data(), early.size());
        s.held = early.size();
    } catch (const std::exception&) {
        ++run.connect_failures;
        s.failed = true;
        co_return;
    }
    ++run.connected;
    std::string pongs;
    while (take_frames(run, s, pongs)) {
        if (!pongs.empty()) {
            auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(pongs), as_tuple);
            if (ec) break;
            pongs.clear();
        }
        auto [ec, n] = co_await s.socket.async_read_some(
            asio::buffer(s.buffer.data() + s.held, s.buffer.size() - s.held), as_tuple);
        if (ec) break;
        s.held += n;
    }
}

std::string transfer_request(const Options& o) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"sendTransaction","params":[")" + o.from +
                       R"(","bench-fanout-recipient",1]})";
    return "POST / HTTP/1.1\r\nHost: " + o.host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes what is due every millisecond, pipelined on one connection; the answers are read by
// `read_answers` on the same socket.
asio::awaitable<void> pace(Run& run, tcp::socket& socket) {
    const std::string one = transfer_request(run.options);
    asio::steady_timer timer(socket.get_executor());
    std::string batch;
    run.first_send = Clock::now();
    while (run.sent < run.total) {
        const double elapsed = seconds_between(run.first_send, Clock::now());
        auto due = static_cast<std::uint64_t>(std::floor(elapsed * run.options.rate)) + 1;
        due = std::min(due, run.total);
        batch.clear();
        for (; run.sent < due; ++run.sent) batch += one;
        if (!batch.empty()) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), as_tuple);
            if (ec) {
                run.pacer_failed = true;
                co_return;
            }
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(as_tuple);
    }
}

asio::awaitable<void> read_answers(Run& run, tcp::socket& socket) {
    beast::flat_buffer buffer;
    while (run.acked + run.refused < run.total) {
        http::response<http::string_body> answer;
        auto [ec, n] = co_await http::async_read(socket, buffer, answer, as_tuple);
        if (ec) {
            run.pacer_failed = true;
            co_return;
        }
        const std::string& body = answer.body();
        const auto at = body.find("\"result\":\"");
        const auto end = at == std::string::npos ? at : body.find('"', at + 10);
        if (answer.result() == http::status::ok && end != std::string::npos) {
            ++run.acked;
            const std::uint32_t index =
                signature_index(run, std::string_view(body).substr(at + 10, end - at - 10), run.next_answer_guess);
            run.signature_acked[index] = true;
            run.next_answer_guess = index + 1;
        } else {
            ++run.refused;
        }
    }
    run.last_answer = Clock::now();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(as_tuple);
}

asio::awaitable<void> drive(Run& run, asio::io_context& io, tcp::endpoint endpoint) {
    using namespace asio::experimental::awaitable_operators;
    for (auto& s : run.subscribers) asio::co_spawn(io, subscribe(run, *s, endpoint), asio::detached);
    const auto connect_deadline = Clock::now() + std::chrono::seconds(10);
    while (run.connected + run.connect_failures < run.options.subscribers && Clock::now() < connect_deadline)
        co_await sleep_for(std::chrono::milliseconds(5));
    if (run.connected < run.options.subscribers) {
        io.stop();
        co_return;
    }
    // Each connection subscribes once its upgrade is done; give the last ones time to do so.
    co_await sleep_for(std::chrono::milliseconds(200));

    tcp::socket socket(io);
    co_await socket.async_connect(endpoint, use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await (pace(run, socket) && read_answers(run, socket));

    // Wait for the notifications still on their way: until every acknowledged transfer has
    // reached every subscriber, nothing arrives for two seconds, or the drain time is up. A
    // slow server delivers late, which the rate shows; only what never comes counts as lost.
    const auto expected = run.acked * run.subscribers.size();
    const auto drain_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.options.drain));
    auto last_count = run.received;
    auto last_progress = Clock::now();
    while (run.received < expected && Clock::now() < drain_deadline) {
        co_await sleep_for(std::chrono::milliseconds(10));
        if (run.received != last_count) {
            last_count = run.received;
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress > std::chrono::seconds(2)) {
            break;
        }
    }
    io.stop();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--host")
            o.host = value;
        else if (name == "--port")
            o.port = value;
        else if (name == "--subscribers")
            o.subscribers = std::atoi(value);
        else if (name == "--rate")
            o.rate = std::atoi(value);
        else if (name == "--seconds")
            o.seconds = std::atof(value);
        else if (name == "--drain")
            o.drain = std::atof(value);
        else
            return false;
    }
    return argc % 2 == 1 && o.subscribers > 0 && o.rate > 0 && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    asio::io_context io(1);  // before `run`, whose sockets it outlives
    Run run;
    if (!parse_options(argc, argv, run.options)) {
        std::cerr << "usage: ws_fanout [--host H] [--port P] [--subscribers N] [--rate R] [--seconds S] [--drain D]\n";
        return 1;
    }
    tcp::endpoint endpoint;
    try {
        tcp::resolver resolver(io);
        endpoint = *resolver.resolve(run.options.host, run.options.port).begin();
    } catch (const std::exception& e) {
        std::cerr << "ws_fanout: " << e.what() << "\n";
        return 1;
    }
    for (int i = 0; i < run.options.subscribers; ++i) run.subscribers.push_back(std::make_unique<Subscriber>(io));
    run.total = static_cast<std::uint64_t>(std::llround(run.options.rate * run.options.seconds));

    const double cpu_before = cpu_seconds();
    asio::co_spawn(io, drive(run, io, endpoint), [&](std::exception_ptr e) {
        if (e) {
            run.pacer_failed = true;
            io.stop();
        }
    });
    io.run();
    const double cpu = cpu_seconds() - cpu_before;

    if (run.connected < run.options.subscribers) {
        std::cerr << "ws_fanout: " << run.connected << " of " << run.options.subscribers << " subscribers connected\n";
        return 1;
    }
    if (run.pacer_failed) {
        std::cerr << "ws_fanout: the transfer connection failed after " << run.acked << " answers\n";
        return 1;
    }

    std::uint64_t fewest = UINT64_MAX, most = 0, other = 0;
    for (const auto& s : run.subscribers) {
        fewest = std::min(fewest, s->notifications);
        most = std::max(most, s->notifications);
        other += s->other;
    }
    const std::uint64_t expected = run.acked * run.subscribers.size();
    // Lost: each acknowledged transfer counts once per subscriber it never reached; a
    // notification of a transfer never acknowledged is unknown.
    std::uint64_t delivered = 0, unknown = 0;
    for (std::size_t i = 0; i < run.told.size(); ++i) {
        if (run.signature_acked[i])
            delivered += run.told[i];
        else
            unknown += run.told[i];
    }
    const std::uint64_t lost = expected - delivered;
    const double window = run.received ? seconds_between(run.first_send, run.last_notification) : 0.0;
    // Longer than the pacing window when the server could not answer transfers at the rate asked.
    const double answering = seconds_between(run.first_send, run.last_answer);
    std::printf(
        "{\"subscribers\":%d,\"rate\":%d,\"seconds\":%.3f,\"sent\":%llu,\"acked\":%llu,\"refused\":%llu,"
        "\"expected\":%llu,\"received\":%llu,\"lost\":%llu,\"duplicates\":%llu,\"unknown\":%llu,"
        "\"malformed\":%llu,\"other_messages\":%llu,"
        "\"fewest_per_subscriber\":%llu,\"most_per_subscriber\":%llu,\"delivery_seconds\":%.3f,"
        "\"delivered_per_second\":%.0f,\"answer_seconds\":%.3f,\"client_cpu_seconds\":%.3f}\n",
        run.options.subscribers, run.options.rate, run.options.seconds, (unsigned long long)run.sent,
        (unsigned long long)run.acked, (unsigned long long)run.refused, (unsigned long long)expected,
        (unsigned long long)run.received, (unsigned long long)lost, (unsigned long long)run.duplicates,
        (unsigned long long)unknown, (unsigned long long)run.malformed, (unsigned long long)other,
        (unsigned long long)fewest, (unsigned long long)most, window, window > 0 ? run.received / window : 0.0,
        answering, cpu);
    return 0;
}
