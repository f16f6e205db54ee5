#include "http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace launcher::test {

namespace {

// ASCII case-insensitive comparison; each char is cast to unsigned char because std::tolower of a
// negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Drops spaces and tabs at both ends, and a trailing CR as well.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

[[noreturn]] void throw_openssl(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

// A self-signed P-256 certificate for the address 127.0.0.1 only (so that
// "localhost" fails the host-name check), valid for a day.
void make_certificate(SSL_CTX* ctx, const std::filesystem::path& pem_out) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw_openssl("EVP_EC_gen");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() & 0x7fffffff) + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, and the certificate is signed with its own key below, so it is
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (ext == nullptr) throw_openssl("X509V3_EXT_conf_nid");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw_openssl("X509_sign");
    if (SSL_CTX_use_certificate(ctx, cert) != 1) throw_openssl("SSL_CTX_use_certificate");
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) throw_openssl("SSL_CTX_use_PrivateKey");

    // Only the certificate is written, not the key; this is the file that ca_file_ gives to
    // clients.
    FILE* f = std::fopen(pem_out.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + pem_out.string());
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The byte range of "bytes=n-" or "bytes=n-m"; nullopt when unparsable.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    std::string_view value) {
    // "bytes=100-" gives {100, none} and "bytes=100-199" gives {100, 199}. "bytes=-50", a suffix
    // range, gives nullopt, and so does "bytes=a-5" through the exception stoull throws.
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    try {
        std::uint64_t from = std::stoull(std::string(value.substr(0, dash)));
        std::optional<std::uint64_t> to;
        if (dash + 1 < value.size()) to = std::stoull(std::string(value.substr(dash + 1)));
        return std::pair{from, to};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct HttpTestServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

// Shared by the acceptor's list and the worker that serves it. closed is set by finish after the
// fd is closed; it tells stop not to shut down a descriptor number that may have been reused, and
// tells accept_loop that the worker may be joined.
struct HttpTestServer::Connection {
    int fd = -1;
    bool closed = false;  // guarded by the server's mutex
    SSL* ssl = nullptr;

    // Writes everything; false when the peer went away.
    bool send_all(const char* data, std::size_t size) {
        while (size > 0) {
            if (ssl != nullptr) {
                // Each TLS write is capped at 1 MiB so the size fits SSL_write's int parameter;
                // partial writes move the pointer on.
                int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
                if (n <= 0) return false;
                data += n;
                size -= static_cast<std::size_t>(n);
            } else {
                // MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE; EINTR retries
                // the send.
                ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        }
        return true;
    }

    // Some bytes into buf; 0 at the end or on failure.
    std::size_t receive(char* buf, std::size_t size) {
        for (;;) {
            if (ssl != nullptr) {
                int n = SSL_read(ssl, buf, static_cast<int>(size));
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            // Because accept_loop sets SO_RCVTIMEO, recv fails after ten silent seconds, and that
            // failure reads here as the end.
            ssize_t n = ::recv(fd, buf, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
};

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}
HttpTestServer::HttpTestServer(Options options) : options_(options) {}

HttpTestServer::~HttpTestServer() {
    stop();
    if (!tmp_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(tmp_dir_, ec);
    }
}

void HttpTestServer::start() {
    // A client that hangs up mid-body must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        std::string pattern = (std::filesystem::temp_directory_path() / "http-test-server-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        tmp_dir_ = pattern;
        ca_file_ = tmp_dir_ / "cert.pem";
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (tls_->ctx == nullptr) throw_openssl("SSL_CTX_new");
        make_certificate(tls_->ctx, ca_file_);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the bound port back into
    // port_.
    addr.sin_port = htons(options_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::system_error(err, std::generic_category(), "bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void HttpTestServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (listen_fd_ < 0) return;
        // Shutting down the listening socket wakes the acceptor blocked in accept4. Shutting down
        // live connections makes their workers' recv and send fail, so each worker reaches finish.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        for (auto& conn : connections_) {
            if (!conn->closed) ::shutdown(conn->fd, SHUT_RDWR);
        }
    }
    wake_.notify_all();
    // The acceptor is joined before workers_ is taken, so no thread is added afterwards. Workers
    // are joined without the lock because finish needs it.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    std::lock_guard lock(mutex_);
    connections_.clear();
    ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string HttpTestServer::url(std::string_view path) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

void HttpTestServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// An exact target match, query string included, that serve prefers over the handler; a second call
// for the same target replaces the reply.
void HttpTestServer::route(std::string target, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpTestServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool HttpTestServer::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // True when the whole duration passed; false as soon as stop sets stopping_ and notifies, so
    // delays in serve end early.
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpTestServer::accept_loop() {
    for (;;) {
        // accept4 runs without the lock, so workers and the test's calls are not held up while it
        // blocks.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            // Interrupted calls and connections aborted before acceptance are retried; any other
            // error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client that never sends its request must not hold a thread forever.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Walks backwards so that erasing index i leaves the lower, still unvisited indices valid.
        // workers_ and connections_ are pushed together and stay parallel by index.
        for (std::size_t i = connections_.size(); i-- > 0;) {
            if (!connections_[i]->closed) continue;
            // Its thread has nothing left to do after closing; the join is short.
            workers_[i].join();
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        connections_.push_back(conn);
        workers_.emplace_back([this, conn] { serve(conn); });
    }
}

void HttpTestServer::serve(std::shared_ptr<Connection> conn) {
    // A graceful finish sends TLS close_notify and half-closes the write side, so the client sees
    // a clean end; otherwise the socket is just closed. closed is set under the same lock that
    // stop and accept_loop read it under.
    auto finish = [&](bool graceful) {
        if (conn->ssl != nullptr) {
            if (graceful) SSL_shutdown(conn->ssl);
            SSL_free(conn->ssl);
            conn->ssl = nullptr;
        }
        std::lock_guard lock(mutex_);
        if (graceful) ::shutdown(conn->fd, SHUT_WR);
        ::close(conn->fd);
        conn->closed = true;
    };

    if (tls_) {
        conn->ssl = SSL_new(tls_->ctx);
        SSL_set_fd(conn->ssl, conn->fd);
        if (SSL_accept(conn->ssl) != 1) {
            // A failed handshake, for example plain HTTP sent to the TLS port, leaves OpenSSL
            // errors queued; they are cleared and the connection is dropped.
            ERR_clear_error();
            finish(false);
            return;
        }
    }

    // The request head; GET carries no body.
    std::string head;
    char buf[16384];
    // Reads until the blank line that ends the head, or until 64 KiB have arrived; bytes after the
    // blank line are ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        std::size_t n = conn->receive(buf, sizeof buf);
        if (n == 0) {
            finish(false);
            return;
        }
        head.append(buf, n);
        // A request line begins with its method. Anything else (a TLS
        // handshake sent to this plain server, say) is answered at once, as
        // real servers answer it, instead of waiting for a head that never comes.
        if (head.front() < 'A' || head.front() > 'Z') {
            const std::string bad = "HTTP/1.1 400 " + reason_phrase(400) +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            finish(conn->send_all(bad.data(), bad.size()));
            return;
        }
    }
    RecordedRequest request;
    {
        std::string_view rest(head);
        rest = rest.substr(0, rest.find("\r\n\r\n"));
        auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        // In "GET /a b HTTP/1.1", the first and last spaces give method "GET" and target "/a b". A
        // line with fewer than two spaces leaves both empty.
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        if (sp1 != std::string_view::npos && sp2 > sp1) {
            request.method = std::string(line.substr(0, sp1));
            request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        while (!rest.empty()) {
            eol = rest.find("\r\n");
            line = rest.substr(0, eol);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            }
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        }
    }

    Reply reply;
    {
        Handler handler;
        {
            // The request is recorded before the reply is chosen. The handler is copied out and
            // called after the lock is released, so it may call route or requests itself. With
            // neither a route nor a handler, the reply is an empty 404.
            std::lock_guard lock(mutex_);
            if (options_.record_requests) requests_.push_back(request);
            if (auto it = routes_.find(request.target); it != routes_.end()) {
                reply = it->second;
            } else {
                handler = handler_;
                reply = Reply::text(404, "");
            }
        }
        if (handler) reply = handler(request);
    }

    std::string body = std::move(reply.body);
    int status = reply.status;
    std::vector<std::pair<std::string, std::string>> headers = reply.headers;
    if (reply.honour_range && reply.status == 200) {
        if (auto range_header = request.header("Range")) {
            if (auto range = parse_range(*range_header)) {
                const std::uint64_t size = body.size();
                if (range->first >= size) {
                    status = 416;
                    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                    body.clear();
                } else {
                    std::uint64_t last = std::min<std::uint64_t>(range->second.value_or(size - 1), size - 1);
                    status = 206;
                    headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                              std::to_string(last) + "/" +
                                                              std::to_string(size));
                    body = body.substr(range->first, last - range->first + 1);
                }
            }
        }
    }

    // A stop during the head delay drops the connection before anything is sent.
    if (reply.head_delay.count() > 0 && !wait_for(reply.head_delay)) {
        finish(false);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      (reply.reason.empty() ? reason_phrase(status) : reply.reason) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // Without Content-Length, the client can find the end of the body only by the close that
    // Connection: close announces.
    if (reply.content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!conn->send_all(out.data(), out.size())) {
        finish(false);
        return;
    }
    if (reply.body_delay.count() > 0 && !wait_for(reply.body_delay)) {
        finish(false);
        return;
    }

    std::size_t sent = 0;
    auto send_until = [&](std::size_t end) {
        end = std::min(end, body.size());
        if (end <= sent) return true;
        bool ok = conn->send_all(body.data() + sent, end - sent);
        sent = end;
        return ok;
    };
    bool ok = true;
    // With a 100-byte body, stall_after 40 and drop_after 70, bytes 0-39 go out, the stall waits,
    // bytes 40-69 follow, and the connection is cut. A stall at or past the drop point is skipped.
    std::size_t drop_at = reply.drop_after.value_or(body.size());
    if (reply.stall_after && *reply.stall_after < drop_at) {
        ok = send_until(*reply.stall_after) && wait_for(reply.stall_for);
    }
    ok = ok && send_until(drop_at);
    // Any drop_after ends abruptly, even one at or past the end of the body, so the client never
    // sees a clean close.
    if (!ok || reply.drop_after) {
        finish(false);
        return;
    }
    finish(true);
}

std::string HttpTestServer::reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace launcher::test
