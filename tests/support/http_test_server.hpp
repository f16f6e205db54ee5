// A real HTTP/1.1 server for tests, on 127.0.0.1 and a port the system picks.
//
// It runs an accept thread and one thread per connection, answers one request
// per connection ("Connection: close") and records every request it reads.
// The answer of each request comes from a handler the test installs; the
// `Reply` record can misbehave on purpose: delay the head or the body, stall
// or drop the connection in the middle of the body, leave out Content-Length,
// honour or ignore "Range". Bytes that cannot begin a request line get "400
// Bad Request" at once. With `Options::tls` it speaks HTTPS with a fresh
// self-signed certificate for the address 127.0.0.1 alone (a request to
// "localhost" fails the host-name check); `ca_file()` names a PEM file a
// client can trust for it.
//
// Typical use in a fixture:
//
//   void SetUp() override { server.start(); }
//   void TearDown() override { server.stop(); }
//   ...
//   server.set_handler([](const RecordedRequest& r) { return Reply::text(200, "hi"); });
//   client.get(server.url("/file"), ...);
//   EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=10-");
//
// stop() closes the listener and every open connection, wakes delayed and
// stalled replies and joins all threads; the destructor calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace launcher::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent on the request line: path and query, or an absolute URL via a proxy
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send "Content-Length"; without it the body ends when the connection closes.
    bool content_length = true;
    // For a 200 reply to a request with "Range: bytes=n-" (or n-m): answer
    // 206 with that slice and Content-Range, or 416 when n is at or past the
    // end. Without a Range header, or with another status, the reply goes
    // out as it is.
    bool honour_range = false;

    std::chrono::milliseconds head_delay{0};  // before the status line
    std::chrono::milliseconds body_delay{0};  // between the head and the first body byte
    // After this many body bytes: wait `stall_for` (woken early by stop()).
    std::optional<std::size_t> stall_after;
    std::chrono::milliseconds stall_for{0};
    // After this many body bytes: close the connection.
    std::optional<std::size_t> drop_after;

    static Reply text(int status, std::string body);
    // A redirect with the given Location.
    static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpTestServer {
public:
    struct Options {
        bool tls = false;
        // 0: a port the system picks. A fixed port is for a server that
        // stands in for a fixed address (the sample vendor's 127.0.0.1:80).
        std::uint16_t port = 0;
        // A server that runs for long (the demo's vendor) keeps no record.
        bool record_requests = true;
    };

    HttpTestServer();
    explicit HttpTestServer(Options options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Binds 127.0.0.1 (on Options::port) and starts accepting. Throws
    // std::runtime_error or std::system_error (with the errno) on failure.
    void start();
    // Idempotent.
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}" (https with TLS).
    std::string url(std::string_view path = "/") const;
    // PEM of the certificate the TLS server presents; empty without TLS.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // The default handler answers 404 with an empty body.
    void set_handler(Handler handler);
    // Convenience: a fixed reply for one exact target (path and query);
    // other targets fall through to the handler.
    void route(std::string target, Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

    // The standard reason phrase used on status lines.
    static std::string reason_phrase(int status);

private:
    struct Tls;
    struct Connection;
    void accept_loop();
    void serve(std::shared_ptr<Connection> conn);
    // Sleeps up to `d`; false when stop() interrupted it.
    bool wait_for(std::chrono::milliseconds d);

    Options options_;
    std::unique_ptr<Tls> tls_;
    std::filesystem::path tmp_dir_;
    std::filesystem::path ca_file_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Handler handler_;
    std::map<std::string, Reply> routes_;
    std::vector<RecordedRequest> requests_;
    // One thread per connection, the two side by side; threads of closed
    // connections are joined as new ones come.
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace launcher::test
