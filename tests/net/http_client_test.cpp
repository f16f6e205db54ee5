/*
 * Tests the launcher's HTTP client against a local HttpTestServer and, for TLS, a raw listener
 * that never answers. The checks cover which headers go out, bounded body pieces, range requests,
 * which time limit ends which phase, TLS connect limits and certificate checks, redirects, how
 * addresses are cleaned, proxy variables, fetch_text and status_text. Most checks go through
 * collect, which builds a fresh client for each request, accepts any head and gathers the body.
 * The fixture starts the server before each test, so routes and recorded requests begin empty, and
 * stops it afterwards.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "http_test_server.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

// Short connect and head limits make a failing case end within seconds. The body and read limits
// keep their defaults unless a case sets them.
HttpClientOptions quick_options() {
    HttpClientOptions o;
    o.connect_timeout = 2s;
    o.head_timeout = 2s;
    return o;
}

struct Collected {
    HttpOutcome outcome;
    std::string body;
    std::vector<std::size_t> pieces;
};

// Each call makes its own client, so no connection or state carries over between cases. The head
// callback accepts every head, and the sink records each piece's size so tests can check how the
// body was split.
Collected collect(const HttpClientOptions& options, const HttpRequest& request) {
    Collected c;
    auto client = make_http_client(options);
    EXPECT_TRUE(client.ok()) << client.error();
    c.outcome = client->get(
        request, [](const HttpHead&) { return true; },
        [&](const char* data, std::size_t size) -> Result<void> {
            c.body.append(data, size);
            c.pieces.push_back(size);
            return {};
        });
    return c;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    test::ScopedProxyEnv env;
    HttpTestServer server;
};

TEST_F(HttpClientTest, SendsOnlyAcceptAndRangeAndStreamsBoundedPieces) {
    // 200,000 bytes is large enough to arrive in several pieces, and each piece must be no larger
    // than 32,768 bytes.
    const std::string big(200'000, 'x');
    server.route("/file", Reply::text(200, big));
    // With honour_range the server answers a Range request with 206 and the tail. Start 4 on
    // "0123456789" gives "456789".
    server.route("/ranged", [] {
        Reply r = Reply::text(200, "0123456789");
        r.honour_range = true;
        return r;
    }());

    auto plain = collect(quick_options(), {server.url("/file"), std::nullopt});
    ASSERT_EQ(plain.outcome.end, HttpEnd::complete) << plain.outcome.error;
    EXPECT_EQ(plain.body, big);
    ASSERT_TRUE(plain.outcome.head);
    EXPECT_EQ(plain.outcome.head->status, 200);
    EXPECT_EQ(plain.outcome.head->content_length, big.size());
    for (auto size : plain.pieces) EXPECT_LE(size, 32768u);

    // The second field asks for the body from byte 4 onward, which the server receives as
    // "bytes=4-".
    auto ranged = collect(quick_options(), {server.url("/ranged"), 4});
    ASSERT_EQ(ranged.outcome.end, HttpEnd::complete) << ranged.outcome.error;
    EXPECT_EQ(ranged.outcome.head->status, 206);
    EXPECT_EQ(ranged.body, "456789");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) names.push_back(name);
        // The header names are compared as an exact, ordered list: only Host and Accept, plus
        // Range when a range was asked for. Any extra header fails the test.
        std::vector<std::string> expected = {"Host", "Accept"};
        if (r.target == "/ranged") expected.push_back("Range");
        EXPECT_EQ(names, expected) << r.target;
        EXPECT_EQ(r.header("Accept"), "*/*");
    }
    // requests[1] is the ranged request, because the server records requests in the order they
    // arrive.
    EXPECT_EQ(requests[1].header("Range"), "bytes=4-");
}

// Each limit ends its own phase. The delays are far longer than the limits,
// so a limit that did not fire shows as the wrong ending, not as lost time;
// the server's stop() cuts them short afterwards.
TEST_F(HttpClientTest, TimeLimitsEndTheRightPhase) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::chrono::milliseconds> body_timeout;
        std::optional<std::chrono::milliseconds> read_timeout;
        HttpEnd end;
    };
    // Builds the base reply of 1000 bytes with status 200; each case changes one setting on it.
    auto with = [](auto change) {
        Reply r = Reply::text(200, std::string(1000, 'b'));
        change(r);
        return r;
    };
    // The cases work out as follows. A 60 s head delay exceeds the 1 s head limit, so the request
    // fails. A 60 s body delay exceeds the 300 ms body limit, and a 60 s stall after 500 bytes
    // exceeds the 300 ms read limit, so both fail in the body. A 100 ms delay fits inside 1 s
    // limits and completes. A drop after 400 of the 1000 bytes fails in the body.
    const Case cases[] = {
        {"slow head", with([](Reply& r) { r.head_delay = 60s; }), std::nullopt, std::nullopt,
         HttpEnd::request_failed},
        {"slow body after quick head", with([](Reply& r) { r.body_delay = 60s; }), 300ms, std::nullopt,
         HttpEnd::body_failed},
        {"stall mid-body", with([](Reply& r) {
             r.stall_after = 500;
             r.stall_for = 60s;
         }),
         std::nullopt, 300ms, HttpEnd::body_failed},
        {"steady body within limits", with([](Reply& r) { r.body_delay = 100ms; }), 1s, 1s,
         HttpEnd::complete},
        {"connection dropped mid-body", with([](Reply& r) { r.drop_after = 400; }), std::nullopt,
         std::nullopt, HttpEnd::body_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routing "/t" again replaces the previous case's reply on the same server.
        server.route("/t", c.reply);
        auto options = quick_options();
        // The head limit is raised to 1 s for every case, so only the slow-head case exceeds it.
        options.head_timeout = 1s;
        options.body_timeout = c.body_timeout;
        options.read_timeout = c.read_timeout;
        auto got = collect(options, {server.url("/t"), std::nullopt});
        EXPECT_EQ(got.outcome.end, c.end) << got.outcome.error;
        // Every ending other than complete must carry an error text.
        if (c.end != HttpEnd::complete) {
            EXPECT_FALSE(got.outcome.error.empty());
        }
    }
}

// A TCP listener on 127.0.0.1 that accepts one connection, never answers,
// and keeps what the client sends until the client closes its end.
class SilentListener {
public:
    // The zero port in addr lets the kernel pick a free port, and getsockname reads the chosen
    // port back. A failure at any step throws.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        // The thread starts only after the socket is listening and the port is known.
        thread_ = std::thread([this] { serve(); });
    }
    // join waits for serve to end: either the client closes, a receive fails, or a poll waits 20 s
    // with nothing, so the wait is bounded.
    ~SilentListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // What arrived, once the client has closed its end (bounded wait).
    std::optional<std::string> received_until_closed() {
        std::unique_lock lock(mutex_);
        // Waits up to 20 s; if serve never saw the client close, the answer is nullopt rather than
        // a partial greeting.
        if (!cv_.wait_for(lock, 20s, [this] { return closed_; })) return std::nullopt;
        return received_;
    }

private:
    void serve() {
        pollfd listening{fd_, POLLIN, 0};
        // If no connection arrives within 20 s, serve returns without setting closed_.
        if (::poll(&listening, 1, 20'000) != 1) return;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buffer[4096];
        for (;;) {
            pollfd readable{conn, POLLIN, 0};
            // A 20 s quiet spell ends the loop without setting closed_, so received_until_closed
            // answers nullopt.
            if (::poll(&readable, 1, 20'000) != 1) break;
            const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
            // recv returns 0 when the client closes its end cleanly; an error is also counted as
            // closed.
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                closed_ = true;
                cv_.notify_all();
                break;
            }
            std::lock_guard lock(mutex_);
            // The data is appended under the mutex because the test thread reads received_.
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(conn);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string received_;
    bool closed_ = false;
};

TEST_F(HttpClientTest, TlsHandshakeCountsAgainstTheConnectLimit) {
    // The TCP connection is made, but the server never answers the TLS
    // greeting, so the connection is never established: the connect limit
    // ends it with libcurl's own handshake text, long before the head limit
    // would, and the client hangs up having sent only its greeting.
    SilentListener silent;
    auto options = quick_options();
    // The connect limit of 300 ms is far below the head limit of 10 s, so the ending must come
    // from the connect limit.
    options.connect_timeout = 300ms;
    options.head_timeout = 10s;  // well inside the listener's own 20 s patience
    auto got = collect(options, {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", std::nullopt});
    EXPECT_EQ(got.outcome.end, HttpEnd::request_failed);
    EXPECT_EQ(got.outcome.error, "SSL connection timeout");
    const auto received = silent.received_until_closed();
    ASSERT_TRUE(received.has_value()) << "the client never hung up";
    // A TLS record begins with a 5-byte header, so byte 0 holds the record type and byte 5 holds
    // the handshake message type.
    ASSERT_GE(received->size(), 6u);
    EXPECT_EQ(received->at(0), '\x16') << "not a TLS handshake record";
    EXPECT_EQ(received->at(5), '\x01') << "not a ClientHello";
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimitOverHttpOnly) {
    // A handler answers any path with a computed reply, instead of a fixed route for each path.
    server.set_handler([&](const RecordedRequest& r) {
        // "/hop/N" redirects to "/hop/N-1" (relative), "/hop/0" answers.
        if (r.target.rfind("/hop/", 0) == 0) {
            // substr(5) drops "/hop/". For example, "/hop/11" takes 11 redirects before "/hop/0"
            // and must fail, while "/hop/10" takes 10 and arrives. Odd N answers 302 and even N
            // answers 307, so both redirect kinds are exercised.
            int n = std::stoi(r.target.substr(5));
            if (n == 0) return Reply::text(200, "arrived");
            return Reply::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
        }
        if (r.target == "/to-file") return Reply::redirect("file:///etc/passwd");
        if (r.target == "/to-ftp") return Reply::redirect("ftp://127.0.0.1/x");
        return Reply::text(404, "");
    });
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {{"/hop/10", true}, {"/hop/11", false}, {"/to-file", false}, {"/to-ftp", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = collect(quick_options(), {server.url(c.path), std::nullopt});
        if (c.ok) {
            EXPECT_EQ(got.outcome.end, HttpEnd::complete) << got.outcome.error;
            EXPECT_EQ(got.body, "arrived");
        } else {
            EXPECT_EQ(got.outcome.end, HttpEnd::request_failed);
            EXPECT_FALSE(got.outcome.head);
            EXPECT_TRUE(got.body.empty());
        }
    }
    auto direct = collect(quick_options(), {"file:///etc/hostname", std::nullopt});
    EXPECT_EQ(direct.outcome.end, HttpEnd::request_failed);
    EXPECT_TRUE(direct.body.empty());
}

TEST_F(HttpClientTest, AddressesAreCleanedAsBrowsersDo) {
    // Leading and trailing control characters and blanks are dropped, tabs
    // and line breaks inside are removed; anything else is sent as before.
    server.set_handler([](const RecordedRequest& r) { return Reply::text(200, r.target); });
    struct Case {
        std::string address;
        std::string target;
    };
    const std::string base = server.url("");
    const Case cases[] = {
        {base + "/file\n", "/file"},
        {base + "/file\r\n", "/file"},
        {" " + base + "/file", "/file"},
        {"\t\n " + base + "/file \x01\x1f", "/file"},
        {std::string("\0", 1) + base + "/file", "/file"},
        {base + "/fi\tle", "/file"},
        {base + "/fi\r\nle?a=\n1", "/file?a=1"},
        {"ht\ntp://" + base.substr(7) + "/file", "/file"},
        {base + "/a b", "/a%20b"},
        {base + "/a\x01" "b", "/a%01b"},
        {base + "/\xE4\xB8\xAD", "/%E4%B8%AD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = collect(quick_options(), {c.address, std::nullopt});
        ASSERT_EQ(got.outcome.end, HttpEnd::complete) << got.outcome.error;
        EXPECT_EQ(got.body, c.target);
    }
}

TEST(HttpClientTls, VerifiesAgainstTheGivenCaOnly) {
    test::ScopedProxyEnv env;
    // The TLS server has its own CA file, which the client trusts only when ca_file names it.
    HttpTestServer tls({.tls = true});
    tls.start();
    tls.route("/x", Reply::text(200, "secret"));

    auto trusted = quick_options();
    trusted.ca_file = tls.ca_file();
    auto good = collect(trusted, {tls.url("/x"), std::nullopt});
    EXPECT_EQ(good.outcome.end, HttpEnd::complete) << good.outcome.error;
    EXPECT_EQ(good.body, "secret");

    // The system bundle does not know the test certificate.
    auto untrusted = collect(quick_options(), {tls.url("/x"), std::nullopt});
    // Without ca_file the client verifies against the default bundle, which does not contain the
    // test CA.
    EXPECT_EQ(untrusted.outcome.end, HttpEnd::request_failed);

    // Right certificate, wrong name: it names 127.0.0.1, not "localhost".
    auto wrong_host = collect(trusted, {"https://localhost:" + std::to_string(tls.port()) + "/x", std::nullopt});
    EXPECT_EQ(wrong_host.outcome.end, HttpEnd::request_failed);
    tls.stop();
}

// GnuTLS comes into every program that carries the HTTP client (libcurl
// brings librtmp, librtmp brings GnuTLS) and stays as it was loaded: its
// constructor's set-up is skipped, as nothing here speaks TLS through it.
// HTTPS itself goes over OpenSSL, as the test above shows.
TEST(HttpClientTls, GnuTlsIsLoadedButNeverSetUp) {
    using RandomBytes = int (*)(int level, void* data, std::size_t size);
    // Looks up gnutls_rnd in every loaded object; a null result means GnuTLS is not in this
    // process.
    auto random_bytes = reinterpret_cast<RandomBytes>(dlsym(RTLD_DEFAULT, "gnutls_rnd"));
    if (!random_bytes) GTEST_SKIP() << "this libcurl does not bring GnuTLS";
    unsigned char bytes[16];
    // GNUTLS_E_LIB_IN_ERROR_STATE: the library was never set up.
    EXPECT_EQ(random_bytes(0, bytes, sizeof bytes), -402);
}

// A TLS failure carries OpenSSL's reason in words, not only its number
// ("error:0A00010B:lib(20)::reason(267)"): here an https:// address of a
// plain HTTP server. Checked in a process of its own, set up as the launcher
// sets OpenSSL up at start: another test may have set it up already, and
// OpenSSL's first set-up in a process decides what it loads.
TEST(HttpClientTls, AFailureNamesOpenSslsReasonInWords) {
    // The "threadsafe" style runs the statement in a freshly started copy of the test binary. That
    // gives OpenSSL its first set-up in that process, in the way init_tls_library does it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints the client's error to stderr, where it is matched against the expected
    // text. It exits with 0 only if the request failed, and _Exit skips exit handlers and static
    // destructors.
    EXPECT_EXIT(
        {
            init_tls_library();
            test::ScopedProxyEnv env;
            HttpTestServer plain;
            plain.start();
            plain.route("/x", Reply::text(200, "plain"));
            auto got = collect(quick_options(),
                               {"https://127.0.0.1:" + std::to_string(plain.port()) + "/x", std::nullopt});
            std::fprintf(stderr, "%s\n", got.outcome.error.c_str());
            plain.stop();
            std::_Exit(got.outcome.end == HttpEnd::request_failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "SSL routines::wrong version number");
}

TEST_F(HttpClientTest, ProxyVariablesInEitherCase) {
    server.set_handler([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
    // The proxy is the test server itself, so a proxied request for example.invalid arrives there
    // with the full address as its target.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* var;
        const char* no_proxy;
        bool proxied;
    };
    // Each case opens its own test::ScopedProxyEnv before setting its variables. The last case
    // expects to fail, so no earlier case's HTTP_PROXY may remain set. With NO_PROXY naming the
    // host, or with only HTTPS_PROXY set, the client goes direct to example.invalid, which never
    // resolves.
    const Case cases[] = {
        {"HTTP_PROXY", nullptr, true},
        {"http_proxy", nullptr, true},
        {"ALL_PROXY", nullptr, true},
        {"HTTP_PROXY", "example.invalid", false},
        {"HTTPS_PROXY", nullptr, false},  // not for an http address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + " no_proxy=" + (c.no_proxy ? c.no_proxy : "-"));
        test::ScopedProxyEnv clean;
        ::setenv(c.var, proxy.c_str(), 1);
        if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy, 1);
        // Clearing the recorded requests makes the count cover this case alone.
        server.clear_requests();
        auto got = collect(quick_options(), {"http://example.invalid/file", std::nullopt});
        if (c.proxied) {
            EXPECT_EQ(got.outcome.end, HttpEnd::complete) << got.outcome.error;
            ASSERT_EQ(server.request_count(), 1u);
            const auto request = server.requests()[0];
            // A target that holds the whole address, not just "/file", shows that the request went
            // to a proxy.
            EXPECT_EQ(request.target, "http://example.invalid/file");
            std::vector<std::string> names;
            for (const auto& [name, value] : request.headers) names.push_back(name);
            EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
        } else {
            EXPECT_EQ(got.outcome.end, HttpEnd::request_failed);
            EXPECT_EQ(server.request_count(), 0u);
        }
    }
}

TEST_F(HttpClientTest, FetchTextKeepsAnyStatusAndCapsTheBody) {
    server.route("/err", Reply::text(500, "{\"a\":1}"));
    server.route("/big", Reply::text(200, std::string(5000, 'z')));
    auto client = make_http_client(quick_options());
    ASSERT_TRUE(client.ok());
    // A 500 status is still ok for fetch_text; the status and body come back unchanged.
    auto err = fetch_text(*client, server.url("/err"));
    ASSERT_TRUE(err.ok()) << err.error();
    EXPECT_EQ(err->status, 500);
    EXPECT_EQ(err->body, "{\"a\":1}");
    auto client2 = make_http_client(quick_options());
    // The 5000-byte body exceeds the 4096-byte cap, so the fetch fails instead of returning a cut
    // body.
    EXPECT_FALSE(fetch_text(*client2, server.url("/big"), 4096).ok());
}

TEST(HttpText, StatusText) {
    struct StatusCase {
        int code;
        const char* text;
    };
    const StatusCase statuses[] = {{404, "404 Not Found"},
                                   {416, "416 Range Not Satisfiable"},
                                   {500, "500 Internal Server Error"},
                                   {599, "599 <unknown status code>"}};
    // The text is the code followed by its reason phrase; 599 has no phrase and gets "<unknown
    // status code>".
    for (const auto& c : statuses) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace launcher
