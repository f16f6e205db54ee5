/*
 * Loopback TCP sockets on POSIX: listen, find the bound port, accept, receive with a time-out,
 * send against a deadline and close. Calls report 0 or an errno value instead of throwing, and
 * every descriptor they create is close-on-exec.
 */
#include "os/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace launcher::os {

int listen_on_loopback(uint16_t port, int backlog, Socket& out) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    out = fd;
    return 0;
}

uint16_t local_port(Socket socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

int accept_connection(Socket listener, Socket& out) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return errno;
    out = fd;
    return 0;
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

namespace {

void set_timeout(Socket socket, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // A time-out of 2500 ms becomes 2 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void set_receive_timeout(Socket socket, std::chrono::milliseconds timeout) {
    set_timeout(socket, SO_RCVTIMEO, timeout);
}

int receive(Socket socket, std::span<char> out, size_t& count) {
    for (;;) {
        const ssize_t n = ::recv(socket, out.data(), out.size(), 0);
        if (n >= 0) {
            // A count of 0 means the peer closed its side; a receive time-out surfaces as EAGAIN
            // or EWOULDBLOCK.
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int send_all(Socket socket, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT keeps
        // each send from blocking, so only poll waits and that wait is bounded by the deadline.
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // What is left is measured anew before every wait: a time-out set
        // once would start over after each send that moved some bytes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Rounding up turns 0.4 ms left into a 1 ms wait instead of a false time-out.
        if (left <= std::chrono::milliseconds::zero()) return ETIMEDOUT;
        pollfd room{socket, POLLOUT, 0};
        const int ready = ::poll(&room, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        // A ready socket, a poll time-out or an interruption all go back to send; the deadline
        // check above is what ends the loop.
        if (ready < 0 && errno != EINTR) return errno;
    }
    return 0;
}

void close_connection(Socket socket) {
    ::shutdown(socket, SHUT_WR);
    ::close(socket);
}

}  // namespace launcher::os
