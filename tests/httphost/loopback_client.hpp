// Small helpers for talking to the loopback service over real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace launcher::test {

inline sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A connected socket, closed when it goes out of scope.
class Connection {
public:
    // A failed connect only records a test failure and leaves the object in place, so later send
    // or read_all calls report their own failures instead of the test stopping here.
    explicit Connection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback_address(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        }
        // No test should ever hang on a silent service.
        timeval tv{};
        // With this receive time-out, a recv on a silent service fails after 15 seconds, which
        // read_all records as a failure and then stops.
        tv.tv_sec = 15;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return rather than a SIGPIPE that would end the test process.
    void send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                ADD_FAILURE() << "send: " << std::strerror(errno);
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the service closes its side.
    std::string read_all() {
        // Ends only when recv returns 0. An interrupted call is retried, and any other error, the
        // time-out included, records a failure and returns whatever arrived so far.
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ADD_FAILURE() << "recv: " << std::strerror(errno);
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void close() {
        // Setting fd_ to -1 makes a second call do nothing, so an explicit close followed by the
        // destructor closes the descriptor once.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Uses a fresh connection per request and returns only when the service closes its side or the
// 15-second time-out runs out.
inline std::string exchange(uint16_t port, std::string_view request) {
    Connection c(port);
    c.send(request);
    return c.read_all();
}

// A request with a Content-Length matching its body.
inline std::string make_request(std::string_view method, std::string_view path,
                                std::optional<std::string_view> token, std::string_view body = {},
                                std::string_view token_header = "X-Launcher-Token") {
    // Content-Length is always written, as 0 for an empty body, while Content-Type appears only
    // with a body. A nullopt token leaves the header out, unlike an empty token, which sends the
    // header with an empty value.
    std::string out(method);
    out.append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (token) out.append(token_header).append(": ").append(*token).append("\r\n");
    if (!body.empty()) out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.append(body);
    return out;
}

// A clock the test moves by hand.
struct ManualClock {
    // The counter sits behind a shared_ptr, so functions handed out earlier and copies of the
    // clock all see each advance().
    std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'700'000'000);
    std::function<uint64_t()> function() const {
        return [now = now] { return now->load(); };
    }
    uint64_t get() const { return now->load(); }
    void advance(int64_t secs) { now->fetch_add(static_cast<uint64_t>(secs)); }
};

// A plain listener that keeps a port taken.
class PortBlocker {
public:
    // Failures of bind or listen are not reported here; callers check bound() before relying on
    // the port being held.
    explicit PortBlocker(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback_address(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 1) == 0;
    }
    ~PortBlocker() { ::close(fd_); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace launcher::test
