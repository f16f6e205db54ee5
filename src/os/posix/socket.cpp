#include "os/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::os {

int listen_on_loopback(uint16_t port, int backlog, Socket& out) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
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
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void set_receive_timeout(Socket socket, std::chrono::milliseconds timeout) {
    set_timeout(socket, SO_RCVTIMEO, timeout);
}

void set_send_timeout(Socket socket, std::chrono::milliseconds timeout) {
    set_timeout(socket, SO_SNDTIMEO, timeout);
}

int receive(Socket socket, std::span<char> out, size_t& count) {
    for (;;) {
        const ssize_t n = ::recv(socket, out.data(), out.size(), 0);
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int send_all(Socket socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void close_connection(Socket socket) {
    ::shutdown(socket, SHUT_WR);
    ::close(socket);
}

}  // namespace launcher::os
