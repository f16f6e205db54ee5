// Connection limit, read time-out and request size limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "httphost/httphost.hpp"
#include "httphost/request.hpp"
#include "loopback_client.hpp"

namespace launcher {
namespace {

using test::Connection;
using test::make_request;

const std::string BARE_400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string BUSY_503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class LimitsTest : public ::testing::Test {
protected:
    uint16_t start(std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds thread_idle = std::chrono::seconds(30),
                   std::chrono::milliseconds request_deadline = std::chrono::seconds(HTTP_REQUEST_DEADLINE_SECS)) {
        host = new_http_host();
        HttpServiceOptions options;
        options.ports = {};
        options.port_file_dir = folder.path();
        options.read_timeout = read_timeout;
        options.connection_thread_idle = thread_idle;
        options.request_deadline = request_deadline;
        const uint16_t port = start_http_host(host, options);
        EXPECT_NE(port, 0);
        return port;
    }

    test::TempDir folder;
    HttpHost host;
};

size_t thread_count() {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++n;
    }
    return n;
}

TEST_F(LimitsTest, SixtyFifthConnectionIsTurnedAwayUntilOneEnds) {
    ASSERT_EQ(BUSY_503.size(), 74u);
    const size_t threads_before = thread_count();
    // Long enough that the idle connections outlive the test's steps.
    const uint16_t port = start(std::chrono::seconds(60));
    std::vector<std::unique_ptr<Connection>> idle;
    for (unsigned i = 0; i < MAX_HTTP_CONNECTIONS; ++i) {
        idle.push_back(std::make_unique<Connection>(port));
    }
    // Accepting is in order, so the 65th is accepted after all 64 are counted.
    {
        Connection extra(port);
        EXPECT_EQ(extra.read_all(), BUSY_503);
    }
    {
        // Turned away without its request being read.
        Connection extra(port);
        extra.send(make_request("GET", "/status", host.token));
        EXPECT_EQ(extra.read_all(), BUSY_503);
    }

    idle.front()->close();
    idle.erase(idle.begin());
    // The freed place is given back as soon as that connection's thread ends.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        answer = test::exchange(port, make_request("GET", "/status", host.token));
        if (answer != BUSY_503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 2), "[]");
    // One thread per connection served, plus the accept and purge threads
    // (and one spare: a sanitizer runtime may start a helper thread of its own).
    EXPECT_LE(thread_count(), threads_before + MAX_HTTP_CONNECTIONS + 3);
}

TEST_F(LimitsTest, TricklingConnectionsAreEndedByTheRequestDeadline) {
    // Every peer sends a byte well within the read time-out, so only the
    // deadline from accepting can end them.
    const uint16_t port = start(std::chrono::seconds(HTTP_READ_TIMEOUT_SECS), std::chrono::seconds(30),
                                std::chrono::milliseconds(1000));
    // As many peers as there are places. That they all hold one at once is
    // left to the limit's own test: setting them up may take longer than
    // this short deadline on a busy machine.
    std::vector<std::unique_ptr<Connection>> peers;
    for (unsigned i = 0; i < MAX_HTTP_CONNECTIONS; ++i) peers.push_back(std::make_unique<Connection>(port));

    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (const auto& peer : peers) (void)::send(peer->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Ended by the service: its side closed (after its answer, or with a
    // reset when a trickled byte met the closed socket).
    std::vector<bool> ended(peers.size(), false);
    size_t ended_count = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended_count < peers.size() && std::chrono::steady_clock::now() < limit) {
        for (size_t i = 0; i < peers.size(); ++i) {
            if (ended[i]) continue;
            char buf[512];
            const ssize_t n = ::recv(peers[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended[i] = true;
                ++ended_count;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    trickling = false;
    trickle.join();
    EXPECT_EQ(ended_count, peers.size());

    // Their places are free again for a real client.
    const std::string answer = test::exchange(port, make_request("GET", "/status", host.token));
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// The most the system lets a socket's send buffer grow to on its own.
size_t largest_send_buffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    return in >> least >> initial >> most ? most : size_t{4} << 20;
}

TEST(RequestDeadline, APeerThatTakesALargeAnswerSlowlyOrNotAtAllIsLetGoAtTheDeadline) {
    // A list longer than both sockets of the connection can hold, so that
    // writing it waits for the peer. Reported from the future, so that the
    // answer keeps them all.
    const int64_t later = static_cast<int64_t>(unix_now_secs()) + 3600;
    RequestContext context;
    context.token = std::string(32, 'a');
    context.registry = std::make_shared<RunningPlatformRegistry>();
    context.clock = unix_now_secs;
    context.request_deadline = std::chrono::milliseconds(1500);
    const RunningPlatformEntry sample{"p", 1, later, 1};
    const size_t wanted = 2 * largest_send_buffer() + (size_t{2} << 20);
    const auto count = static_cast<int32_t>(wanted / write_running_platform_entry(sample).size() + 1);
    for (int32_t pid = 1; pid <= count; ++pid)
        context.registry->entries.emplace(running_entry_key("p", pid), RunningPlatformEntry{"p", pid, later, 1});

    struct Case {
        const char* name;
        // 4 KiB every half second, which moves some bytes before each wait
        // runs out; otherwise nothing until the service is done.
        bool reads_slowly;
    };
    for (const Case& c : {Case{"reads nothing", false}, Case{"reads 4 KiB every half second", true}}) {
        SCOPED_TRACE(c.name);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = test::loopback_address(0);
        socklen_t length = sizeof addr;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{};
        tv.tv_sec = 15;  // no test hangs on a silent service
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        ::close(listener);

        const std::string request = make_request("GET", "/status", context.token);
        ASSERT_EQ(::send(peer, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::atomic<bool> served_flag{false};
        const std::shared_future<void> served = std::async(std::launch::async, [&] {
                                                    handle_http_request(connection, context);
                                                    served_flag = true;
                                                }).share();
        auto received = std::async(std::launch::async, [&, served] {
            if (!c.reads_slowly) served.wait_for(std::chrono::seconds(30));
            std::string got;
            char buf[65536];
            for (ssize_t n; (n = ::recv(peer, buf, c.reads_slowly && !served_flag ? 4096 : sizeof buf, 0)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;  // a reset ends it as well
                got.append(buf, static_cast<size_t>(n));
                if (c.reads_slowly && !served_flag) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            return got;
        });
        const bool done = served.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(done) << "the service still waits for the peer to take its answer";
        if (!done) ::shutdown(peer, SHUT_RDWR);  // ends both sides at once

        const std::string got = received.get();
        ::close(peer);
        served.wait();
        // What the peer gets is only what had left by the deadline.
        const size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const auto at = got.find("Content-Length: ");
        ASSERT_LT(at, head_end);
        EXPECT_LT(got.size() - head_end - 4, std::stoull(got.substr(at + 16)));
    }
}

TEST_F(LimitsTest, SilentConnectionGetsBareBadRequestAfterFiveSeconds) {
    ASSERT_EQ(BARE_400.size(), 66u);
    const uint16_t port = start(std::chrono::seconds(HTTP_READ_TIMEOUT_SECS));
    Connection c(port);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_all(), BARE_400);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
}

TEST_F(LimitsTest, ClosingWithoutSendingGetsBareBadRequest) {
    const uint16_t port = start(std::chrono::seconds(60));
    Connection c(port);
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), BARE_400);
}

TEST_F(LimitsTest, RequestSizeLimit) {
    const uint16_t port = start(std::chrono::seconds(60));
    // A head that announces more than will ever come, padded to the wanted size.
    const auto incomplete = [&](size_t total) {
        std::string request =
            "POST /register HTTP/1.1\r\nX-Launcher-Token: " + host.token +
            "\r\nContent-Length: 5000000\r\n\r\n";
        request.append(total - request.size(), ' ');
        return request;
    };
    {
        SCOPED_TRACE("one byte past the limit, still incomplete");
        Connection c(port);
        c.send(incomplete(MAX_HTTP_REQUEST_BYTES + 1));
        EXPECT_EQ(c.read_all(), BARE_400);
    }
    {
        SCOPED_TRACE("exactly at the limit: served with what came");
        Connection c(port);
        c.send(incomplete(MAX_HTTP_REQUEST_BYTES));
        c.shutdown_write();
        EXPECT_EQ(c.read_all(), format_http_response(400, NOT_OK_BODY));
    }
    {
        SCOPED_TRACE("a complete request of the largest size is read to its end");
        const auto with_pad = [&](size_t pad) {
            return make_request("POST", "/register", host.token,
                                R"({"platform":"big","pid":1,"pad":")" + std::string(pad, 'x') +
                                    "\"}");
        };
        // The length header grows by a few digits with the pad; settle on the exact size.
        size_t pad = MAX_HTTP_REQUEST_BYTES - with_pad(0).size();
        while (with_pad(pad).size() > MAX_HTTP_REQUEST_BYTES) --pad;
        const std::string request = with_pad(pad);
        ASSERT_EQ(request.size(), MAX_HTTP_REQUEST_BYTES);
        Connection c(port);
        c.send(request);
        EXPECT_EQ(c.read_all(), format_http_response(200, OK_BODY));
    }
}

TEST_F(LimitsTest, ManyClientsAtOnceAreAllServed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds thread_idle;
    };
    // With a tiny idle time, threads keep ending while connections are
    // handed to them, which must neither lose nor double-serve one.
    const Case cases[] = {{"threads kept", std::chrono::seconds(30)},
                          {"threads ending all the time", std::chrono::milliseconds(1)}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint16_t port = start(std::chrono::seconds(60), k.thread_idle);
        constexpr int clients = 16;
        constexpr int requests_each = 40;
        std::vector<std::thread> threads;
        std::atomic<int> served{0};
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int r = 0; r < requests_each; ++r) {
                    const std::string body = R"({"platform":"p)" + std::to_string(c) +
                                             R"(","pid":)" + std::to_string(r) + "}";
                    if (test::exchange(port, make_request("POST", "/register", host.token,
                                                          body)) ==
                        format_http_response(200, OK_BODY)) {
                        ++served;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(served.load(), clients * requests_each);
        std::lock_guard lock(host.registry->mutex);
        EXPECT_EQ(host.registry->entries.size(), static_cast<size_t>(clients * requests_each));
    }
}

}  // namespace
}  // namespace launcher
