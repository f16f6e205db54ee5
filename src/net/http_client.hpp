// The one HTTP client of the launcher, a thin wrapper over libcurl.
//
// Every request is a GET over HTTP/1.1 carrying "Accept: */*" and, when the
// caller asks for it, "Range"; no other header is set. Only http and https are
// spoken, on the first address and on every redirect, so an address from the
// network can never make the launcher read local files or talk another
// protocol. TLS checks the certificate chain and the host name against the
// system's public CA bundle. Redirects are followed here rather than inside
// libcurl, so that every hop gets the proxy of its own scheme and so that the
// head of the final answer is known exactly (the time limits depend on it).
//
// Time limits are enforced by this client's own wait loop, not by libcurl's
// whole-transfer time-out, because the callers need separate phases:
//   connect  - one connection, TLS handshake included;
//   head     - the final answer's status line and headers, counted from the
//              moment the request is handed over (redirects and connects
//              included);
//   body     - optional: the whole body, counted from the end of the head;
//   read     - optional: the longest wait for the next piece of the body.
//
// A client is cheap and is made anew for every attempt; it keeps no
// connection once a request has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"

namespace launcher {

inline constexpr int MAX_REDIRECTS = 10;

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds head_timeout{30'000};
    std::optional<std::chrono::milliseconds> body_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;
    int max_redirects = MAX_REDIRECTS;
    // The client's socket receive buffer (libcurl allows 1 KiB to 512 KiB).
    // The body callback gets pieces of at most 16 KiB whatever this is.
    std::size_t receive_buffer_bytes = 128 * 1024;
    // Trust only this PEM file instead of the system bundle. Tests point the
    // client at their own certificate with it; verification stays on.
    std::optional<std::filesystem::path> ca_file;
};

struct HttpHead {
    int status = 0;
    // Header lines of the final answer in arrival order; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string url;
    // Sent as "Range: bytes={n}-" when set.
    std::optional<std::uint64_t> range_from;
};

// How a request ended.
enum class HttpEnd {
    complete,       // the whole body has been delivered
    request_failed, // no final head arrived (connection, TLS, redirects, time-out)
    body_failed,    // the head arrived, then reading the body failed or timed out
    stopped,        // the head callback declined the body
    sink_failed,    // the body callback answered an error
};

struct HttpOutcome {
    HttpEnd end = HttpEnd::complete;
    // The client's wording of a failure, or the body callback's own text.
    std::string error;
    // Set once the final head has arrived.
    std::optional<HttpHead> head;
};

// Called once with the final answer's head; false ends the request without
// reading the body.
using HeadCallback = std::function<bool(const HttpHead&)>;
// Called for each piece of the body as it arrives (at most 16 KiB); an error
// ends the request.
using BodyCallback = std::function<Result<void>(const char* data, std::size_t size)>;

class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Blocks until the request has ended one way or another.
    HttpOutcome get(const HttpRequest& request, const HeadCallback& on_head,
                    const BodyCallback& on_body);

    const HttpClientOptions& options() const;

    struct State;

private:
    friend Result<HttpClient> make_http_client(const HttpClientOptions& options);
    explicit HttpClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Fails with libcurl's own text when no handle can be made.
Result<HttpClient> make_http_client(const HttpClientOptions& options);

// Sets OpenSSL up for the whole process with the texts of its errors, so that
// a TLS failure is worded (http_client.cpp). A program calls this before
// anything else of it uses OpenSSL; making a client calls it too.
void init_tls_library();

// A whole answer read into memory, for the small documents of the vendor API.
struct HttpTextAnswer {
    int status = 0;
    std::string body;  // the raw bytes
};

// GET with the whole body kept; any status is an answer. A body larger than
// `max_body_bytes` fails the request instead of exhausting memory.
inline constexpr std::size_t MAX_TEXT_BODY_BYTES = 32u << 20;
Result<HttpTextAnswer> fetch_text(HttpClient& client, const std::string& url,
                                  std::size_t max_body_bytes = MAX_TEXT_BODY_BYTES);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int status);


// The proxy that a request to `url` goes through, from "http_proxy"/"HTTP_PROXY"
// for http, "https_proxy"/"HTTPS_PROXY" for https, else "all_proxy"/"ALL_PROXY"
// (the lower-case name first, an empty value counting as unset). Empty when none.
std::string proxy_for_url(std::string_view url);

}  // namespace launcher
