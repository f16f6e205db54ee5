/*
 * Serves one loopback HTTP request from start to finish. handle_http_request or serve_http_request
 * sets a deadline and reads the raw bytes, stopping at the blank line or at the announced body
 * length. parse_http_request splits out the method, path, token header and body. OPTIONS gets the
 * preflight answer; every other method goes to answer_http_request, which checks the token, picks
 * a route and reads or changes the shared registry only under its mutex. The text helpers walk
 * whole UTF-8 code points and are only used on text that has already been through
 * decode_utf8_lossy.
 */
#include "httphost/request.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace launcher {
namespace {

// ---- text helpers -------------------------------------------------------

// Length of the code point that starts at text[i]; the text is valid UTF-8.
size_t code_point_length(unsigned char lead) {
    // The lead byte's high bits give the length, for example 0x41 gives 1 and 0xE2 gives 3. A
    // continuation byte would give 2; space_before uses that mismatch to spot a position that is
    // not a lead.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Keeps only the payload bits of each byte, for example C2 A0 gives (0x02<<6)|0x20 = 0xA0. The
// caller must make sure i+len is within the text.
char32_t decode_at(std::string_view text, size_t i, size_t len) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Unicode White_Space, the same set clients' own string trimming uses.
bool is_unicode_space(char32_t c) {
    // Covers NEL 0x85 and no-break space 0xA0, but not U+200B, because the range stops at 0x200A.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the whitespace code point at text[i], or 0 when there is none.
size_t space_at(std::string_view text, size_t i) {
    const size_t len = code_point_length(static_cast<unsigned char>(text[i]));
    // A sequence cut off by the end of the text counts as not a space, so nothing is read past the
    // end.
    if (i + len > text.size()) return 0;
    return is_unicode_space(decode_at(text, i, len)) ? len : 0;
}

// Length of the whitespace code point that ends at text[end - 1], or 0.
size_t space_before(std::string_view text, size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the lead. The caller guarantees end > 0.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = end - start;
    // If the lead's own length does not reach exactly to end, end is not a code-point boundary, so
    // no space is reported.
    if (code_point_length(static_cast<unsigned char>(text[start])) != len) return 0;
    return is_unicode_space(decode_at(text, start, len)) ? len : 0;
}

// Strips whole whitespace code points from both ends; all-space text gives an empty view, because
// end stops at begin.
std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// The next whitespace-separated word at or after pos; empty when none is left.
std::string_view next_word(std::string_view text, size_t& pos) {
    // pos is left just after the word, so repeated calls walk a line: "POST /register HTTP/1.1"
    // gives "POST", then "/register".
    while (pos < text.size()) {
        const size_t n = space_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    const size_t begin = pos;
    while (pos < text.size() && space_at(text, pos) == 0) {
        pos += code_point_length(static_cast<unsigned char>(text[pos]));
    }
    return text.substr(begin, pos - begin);
}

// Calls fn(line) for each line: split at LF, one CR before the LF dropped,
// no empty line after a final LF.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // next != end only when an LF was found, so a CR is dropped only before an LF; a last line
        // with no LF keeps its CR. For example "a\r\nb" gives "a" and "b".
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A callback that returns false stops the walk.
        if (!fn(line)) return;
        pos = next;
    }
}

// A 64-bit unsigned decimal with an optional leading "+", nothing else.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Refuses the digit when value*10+digit would pass the maximum. For "...615", value
        // 1844674407370955161 equals (max-5)/10 and is accepted; for "...616" it exceeds
        // (max-6)/10 and nothing is returned.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---- report bodies -------------------------------------------------------

// Deepest nesting of arrays and objects outside strings. Only meaningful for
// valid JSON, which is all that matters: anything else is refused anyway.
int max_nesting(std::string_view text) {
    // The backslash flag makes an escaped quote stay inside the string, so brackets in strings are
    // never counted. For example "[[1]]" gives 2.
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A JSON integer that fits 64 signed bits, reduced to its low 32 bits.
std::optional<int32_t> low_32_bits(const nlohmann::json& value) {
    // Unsigned values are checked first: anything above the signed 64-bit maximum is refused.
    // Floats, strings and other types give nothing.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        // Wraps by two's complement: 4294967297 gives 1, 2147483648 gives -2147483648, and -1
        // stays -1.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    }
    return std::nullopt;
}

// ---- the connection ----------------------------------------------------

// Closes the descriptor on every way out of the handler.
struct ConnectionCloser {
    os::Socket connection;
    // Runs on every return or exception out of handle_http_request, after the answer is written.
    ~ConnectionCloser() { close_connection(connection); }
};

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
    // Rounding up means 0.4 ms left counts as 1 ms rather than zero, so the last read still
    // happens.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Reads one request as far as the head and the announced body go, each read
// waiting at most `timeout` and all of them ending by `deadline`. Nothing
// when the request must be refused with the bare 400.
std::optional<std::string> read_request(os::Socket connection, std::chrono::milliseconds timeout,
                                        std::chrono::steady_clock::time_point deadline) {
    std::string buffer;
    std::optional<size_t> target;
    size_t search_from = 0;
    char chunk[HTTP_READ_CHUNK_BYTES];
    for (;;) {
        // Checked before each read, so the buffer can pass the limit by up to one chunk. It is
        // then refused as a whole, even if it holds a complete request.
        if (buffer.size() > MAX_HTTP_REQUEST_BYTES) return std::nullopt;
        // Time that is up ends the reading as a silent spell does.
        const auto left = time_left(deadline);
        if (left <= std::chrono::milliseconds::zero()) break;
        // Each read waits for whichever is shorter, the read time-out or the time left, so no read
        // runs past the deadline.
        os::set_receive_timeout(connection, std::min(timeout, left));
        size_t n = 0;
        // A nonzero result or a zero-byte read ends the reading. An empty buffer then becomes the
        // bare 400; otherwise what arrived is answered.
        if (os::receive(connection, chunk, n) != 0 || n == 0) break;
        buffer.append(chunk, n);

        // Once the body length is known, only the byte count matters.
        if (target) {
            if (buffer.size() >= *target) break;
            continue;
        }
        const size_t end = buffer.find("\r\n\r\n", search_from);
        if (end == std::string::npos) {
            // A blank line split over two reads still has to be found.
            search_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
            continue;
        }
        const auto length = announced_content_length(std::string_view(buffer).substr(0, end));
        // With no usable length, or a length of zero, the request ends at the blank line.
        if (length && *length > 0) {
            // Example: blank line at 50, so the head ends at 54; a length of 10 gives wanted = 64.
            // Bytes beyond wanted stay in the buffer and become part of the body.
            const uint64_t head_end = static_cast<uint64_t>(end) + 4;
            // A length no buffer can reach keeps reading until the size limit.
            const uint64_t wanted = *length > std::numeric_limits<uint64_t>::max() - head_end
                                        ? std::numeric_limits<uint64_t>::max()
                                        : head_end + *length;
            if (buffer.size() < wanted) {
                // A target the size limit never allows ends the reading through the size refusal,
                // the deadline or the peer closing.
                target = static_cast<size_t>(
                    std::min<uint64_t>(wanted, std::numeric_limits<size_t>::max()));
                continue;
            }
        }
        break;
    }
    if (buffer.empty()) return std::nullopt;
    return buffer;
}

}  // namespace

void write_answer(os::Socket connection, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    // A failure means the client is gone or too slow; there is nothing more to tell it.
    (void)os::send_all(connection, data, deadline);
}

void close_connection(os::Socket connection) { os::close_connection(connection); }

std::optional<uint64_t> announced_content_length(std::string_view head_bytes) {
    const std::string head = decode_utf8_lossy(head_bytes);
    std::optional<uint64_t> result;
    for_each_line(head, [&](std::string_view line) {
        // The request line is checked too. Header names are matched case-insensitively, and 15 is
        // the length of "content-length:".
        if (!ascii_istarts_with(line, "content-length:")) return true;
        // Only the first such line counts, usable or not.
        result = parse_u64(trim(line.substr(15)));
        return false;
    });
    return result;
}

LoopbackRequest parse_http_request(std::string_view raw) {
    const std::string text = decode_utf8_lossy(raw);
    std::string_view head = text;
    LoopbackRequest request;
    // Everything after the first blank line is the body. Without a blank line the whole text is
    // head and the body stays empty.
    if (const size_t end = head.find("\r\n\r\n"); end != std::string_view::npos) {
        request.body.assign(head.substr(end + 4));
        head = head.substr(0, end);
    }
    bool first = true;
    for_each_line(head, [&](std::string_view line) {
        if (first) {
            first = false;
            size_t pos = 0;
            // Only the first two words are taken; the HTTP version is ignored.
            request.method = next_word(line, pos);
            request.path = next_word(line, pos);
            return true;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        if (ascii_iequals(trim(line.substr(0, colon)), "x-launcher-token")) {
            // Each matching header overwrites the last one, so the final token header wins. Lines
            // without a colon are skipped.
            request.token = std::string(trim(line.substr(colon + 1)));
        }
        return true;
    });
    // "/" matches no route, so such a request gets 404 once the token passes.
    if (request.path.empty()) request.path = "/";
    return request;
}

std::optional<ReportBody> read_report_body(std::string_view body) {
    if (max_nesting(body) > MAX_REPORT_NESTING) return std::nullopt;
    // With exceptions off, any parse error, including comments or an empty body, yields a
    // discarded value instead of throwing.
    const auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                             /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    ReportBody report;
    // Valid JSON that is not an object still counts as a report, with an empty platform and pid 0.
    if (!value.is_object()) return report;
    if (const auto it = value.find("platform"); it != value.end() && it->is_string()) {
        report.platform = it->get<std::string>();
    }
    if (const auto it = value.find("pid"); it != value.end()) {
        // A missing or unusable pid becomes 0. An unusable port leaves it empty, and a non-string
        // platform leaves it empty too.
        report.pid = low_32_bits(*it).value_or(0);
    }
    if (const auto it = value.find("port"); it != value.end()) {
        report.port = low_32_bits(*it);
    }
    return report;
}

std::string format_http_response(uint16_t code, std::string_view body) {
    std::string_view reason;
    switch (code) {
        case 200: reason = "OK"; break;
        case 204: reason = "No Content"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 404: reason = "Not Found"; break;
        default: reason = ""; break;
    }
    std::string out;
    // Sized for the header lines plus the body, so the appends rarely reallocate.
    out.reserve(112 + body.size());
    out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ").append(reason).append("\r\n");
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    return out;
}

std::string answer_http_request(const LoopbackRequest& request, const RequestContext& context) {
    const std::string& token = context.token;
    // An empty server token refuses every request. The lengths are compared first, then
    // CRYPTO_memcmp compares the bytes in a time that does not depend on where they differ.
    const bool authorized = !token.empty() && request.token &&
                            request.token->size() == token.size() &&
                            CRYPTO_memcmp(request.token->data(), token.data(), token.size()) == 0;
    // The token is checked before routing, so a request without it gets 401 even for an unknown
    // path.
    if (!authorized) return format_http_response(401, UNAUTHORIZED_BODY);

    const bool post = request.method == "POST";
    const std::string& path = request.path;
    // Method and path must match exactly. A query string is not split off, so "/status?x" gets
    // 404, and so does GET /register.
    enum class Route { status, reg, heartbeat, forget, none };
    Route route = Route::none;
    if (request.method == "GET" && path == "/status") {
        route = Route::status;
    } else if (post && path == "/register") {
        route = Route::reg;
    } else if (post && path == "/heartbeat") {
        route = Route::heartbeat;
    } else if (post && (path == "/unregister" || path == "/shutdown-confirm")) {
        route = Route::forget;
    }
    if (route == Route::none) return format_http_response(404, NOT_OK_BODY);

    RunningPlatformRegistry& registry = *context.registry;
    if (route == Route::status) {
        const auto now = static_cast<int64_t>(context.clock());
        std::string list = "[";
        {
            std::lock_guard lock(registry.mutex);
            // Stale entries are pruned under the same lock before listing, so none appear in the
            // answer. For example, at now 100 an entry last heard at 85 is removed and one heard
            // at 86 stays. The list order follows the unordered map and is not fixed.
            retain_live_running_entries(registry.entries, now);
            for (const auto& [key, entry] : registry.entries) {
                if (list.size() > 1) list.push_back(',');
                list.append(write_running_platform_entry(entry));
            }
        }
        list.push_back(']');
        return format_http_response(200, list);
    }

    // The body is decoded before the lock is taken: only map work happens under it.
    const auto report = read_report_body(request.body);
    if (!report) {
        // Forgetting with an unreadable body still answers 200, just like forgetting a key that is
        // not present.
        return route == Route::forget ? format_http_response(200, OK_BODY)
                                      : format_http_response(400, NOT_OK_BODY);
    }
    std::string key = running_entry_key(report->platform, report->pid);
    if (route == Route::forget) {
        std::lock_guard lock(registry.mutex);
        registry.entries.erase(key);
    } else {
        // The clock is read and the entry is built before locking, so only map work runs under the
        // lock.
        const auto now = static_cast<int64_t>(context.clock());
        RunningPlatformEntry fresh{report->platform, report->pid, now, report->port};
        std::lock_guard lock(registry.mutex);
        // A register always replaces the entry, port included. A heartbeat for an unknown key
        // creates a fresh entry with the reported port.
        auto it = route == Route::heartbeat ? registry.entries.find(key) : registry.entries.end();
        if (it != registry.entries.end()) {
            it->second.last_heartbeat = now;  // a heartbeat never changes the reported port
        } else {
            registry.entries.insert_or_assign(std::move(key), std::move(fresh));
        }
    }
    return format_http_response(200, OK_BODY);
}

void handle_http_request(os::Socket connection, const RequestContext& context) {
    ConnectionCloser closer{connection};
    // The deadline counts from this call, not from the accept.
    serve_http_request(connection, context, std::chrono::steady_clock::now());
}

void serve_http_request(os::Socket connection, const RequestContext& context,
                        std::chrono::steady_clock::time_point accepted_at) {
    // One deadline covers both reading the request and writing the answer.
    const auto deadline = accepted_at + context.request_deadline;
    const auto raw = read_request(connection, context.read_timeout, deadline);
    if (!raw) {
        // The bare 400 carries no Content-Type and no body.
        write_answer(connection, BARE_BAD_REQUEST_RESPONSE, deadline);
        return;
    }
    const LoopbackRequest request = parse_http_request(*raw);
    // A preflight is answered for any path and before the token check, so it needs no token.
    if (request.method == "OPTIONS") {
        write_answer(connection, PREFLIGHT_RESPONSE, deadline);
        return;
    }
    write_answer(connection, answer_http_request(request, context), deadline);
}

}  // namespace launcher
