// One request of the loopback service: reading it off the connection,
// parsing it, checking the token and answering it from the registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httphost/httphost.hpp"
#include "os/socket.hpp"

namespace launcher {

inline constexpr size_t HTTP_READ_CHUNK_BYTES = 8192;
// More buffered bytes than this before a read end the request with a bare 400.
inline constexpr size_t MAX_HTTP_REQUEST_BYTES = 1048576;

inline constexpr std::string_view BARE_BAD_REQUEST_RESPONSE =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

inline constexpr std::string_view PREFLIGHT_RESPONSE =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, X-Launcher-Token\r\n"
    "Connection: close\r\n"
    "\r\n";

inline constexpr std::string_view OK_BODY = R"({"ok":true})";
inline constexpr std::string_view NOT_OK_BODY = R"({"ok":false})";
inline constexpr std::string_view UNAUTHORIZED_BODY = R"({"ok":false,"error":"unauthorized"})";

// Deepest nesting of arrays and objects a report body may have.
inline constexpr int MAX_REPORT_NESTING = 128;

// What a connection's handler needs besides the connection itself.
struct RequestContext {
    std::string token;
    std::shared_ptr<RunningPlatformRegistry> registry;
    std::function<uint64_t()> clock;  // whole seconds since 1970
    std::chrono::milliseconds read_timeout{HTTP_READ_TIMEOUT_SECS * 1000};
    std::chrono::milliseconds request_deadline{HTTP_REQUEST_DEADLINE_SECS * 1000};
};

// A request to the loopback service, as far as answering it needs.
struct LoopbackRequest {
    std::string method;
    std::string path;
    std::optional<std::string> token;  // last "x-launcher-token" header, if any
    std::string body;
};

// A report of a client: the fields of a "/register", "/heartbeat",
// "/unregister" or "/shutdown-confirm" body.
struct ReportBody {
    std::string platform;
    int32_t pid = 0;
    std::optional<int32_t> port;
};

// Serves one accepted connection completely: reads the request, writes one
// answer and closes the descriptor. The request deadline counts from the
// call. Never fails towards its caller.
void handle_http_request(os::Socket connection, const RequestContext& context);

// The same without the closing, for a caller that gives the connection's
// place back between writing the answer and closing; the request deadline
// counts from `accepted_at`.
void serve_http_request(os::Socket connection, const RequestContext& context,
                        std::chrono::steady_clock::time_point accepted_at);

// Writes the whole answer, giving up at `deadline` on a peer that does not
// take it; with the time already up it gets whatever room the socket has at
// once. An interrupted write is retried, any other failure ends the writing
// silently (and never raises SIGPIPE).
void write_answer(os::Socket connection, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Ends a connection after its answer. The end of the answer is announced
// before the descriptor goes: closing with request bytes still unread makes
// the system reset the connection, and a client that sees the end first
// reads the answer cleanly instead of a reset.
void close_connection(os::Socket connection);

// "HTTP/1.1 <code> <reason>" with the JSON headers and the body.
std::string format_http_response(uint16_t code, std::string_view body);

// The length announced by the first "content-length:" line of a request head
// (the bytes before the blank line); nothing when there is no such line or
// its value is not a plain 64-bit decimal number.
std::optional<uint64_t> announced_content_length(std::string_view head_bytes);

// Splits a whole request buffer into method, path, token header and body.
LoopbackRequest parse_http_request(std::string_view raw);

// One JSON value with at most MAX_REPORT_NESTING levels and nothing else;
// nothing when the body is unreadable.
std::optional<ReportBody> read_report_body(std::string_view body);

// The whole answer to a parsed request, with the registry changed as the
// route says. Takes the registry's lock only for the map work.
std::string answer_http_request(const LoopbackRequest& request, const RequestContext& context);

}  // namespace launcher
