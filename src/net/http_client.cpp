#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/ascii.hpp"
#include "os/os.hpp"

// Debian's libcurl speaks RTMP through librtmp, which brings in GnuTLS, and
// GnuTLS sets itself up in a library constructor as soon as it is loaded:
// its algorithm tables, the system's priority file, about a megabyte of the
// process's memory. The launcher never lets libcurl speak RTMP (only http
// and https, over OpenSSL), and librtmp sets GnuTLS up itself before any use,
// so the constructor's work is skipped. GnuTLS asks the program, which
// exports this function (this folder's CMakeLists.txt), whether to skip it.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up is not thread-safe before 7.84; a function-local
// static runs it exactly once, before the first handle is made.
bool curl_ready() {
    static const bool ready = [] {
        init_tls_library();
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    return ready;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// An address as a browser's URL parser first takes it: leading and trailing
// C0 control characters and blanks are dropped, and every tab and line
// break inside is removed.
std::string clean_address(std::string_view address) {
    const auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!address.empty() && c0_or_blank(address.front())) address.remove_prefix(1);
    while (!address.empty() && c0_or_blank(address.back())) address.remove_suffix(1);
    std::string out;
    out.reserve(address.size());
    for (char c : address) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

std::string lower_scheme(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = ascii_lower(c);
    return scheme;
}

// The first of the two variables that is set and not empty.
std::optional<std::string> env_either(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        auto value = os::get_env(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

// Addresses come from the network and from the vendor's manifest and may hold
// blanks or raw non-ASCII bytes, which libcurl's parser refuses. They are
// percent-encoded here as a browser would; everything else passes unchanged.
std::string encode_url_bytes(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7f || b == '"' || b == '<' || b == '>') {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

// Resolves a Location header against the address that answered it.
Result<std::string> resolve_location(const std::string& base, std::string_view location) {
    CURLU* url = curl_url();
    if (url == nullptr) return fail("out of memory");
    std::string target = encode_url_bytes(clean_address(location));
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
        rc = curl_url_set(url, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    char* resolved = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &resolved, 0);
    Result<std::string> out = fail(std::string("invalid redirect location: ") + curl_url_strerror(rc));
    if (rc == CURLUE_OK) out = std::string(resolved);
    curl_free(resolved);
    curl_url_cleanup(url);
    return out;
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string timeout_text(Clock::time_point start, std::uint64_t bytes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return "Operation timed out after " + std::to_string(ms) + " milliseconds with " +
           std::to_string(bytes) + " bytes received";
}

// Everything one hop of a request sees from libcurl's callbacks.
struct Hop {
    const HeadCallback* on_head = nullptr;
    const BodyCallback* on_body = nullptr;
    CURL* easy = nullptr;
    bool redirects_left = true;

    // The header block being read; a 1xx or redirect block is dropped.
    std::vector<std::pair<std::string, std::string>> block;
    std::optional<HttpHead> head;
    std::optional<std::string> redirect_to;
    bool too_many_redirects = false;
    bool stopped = false;
    std::optional<std::string> sink_error;
    Clock::time_point head_time{};
    Clock::time_point last_data{};
    std::uint64_t body_bytes = 0;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (hop.head) return n;  // trailers of a chunked body
    if (line.rfind("HTTP/", 0) == 0) {
        hop.block.clear();
        return n;
    }
    if (!trim(line).empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            hop.block.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
        }
        return n;
    }
    // The blank line closing a header block.
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        hop.block.clear();
        return n;
    }
    HttpHead head;
    head.status = static_cast<int>(status);
    head.headers = std::move(hop.block);
    hop.block.clear();
    if (is_followed_redirect(head.status)) {
        if (auto location = head.header("Location")) {
            if (!hop.redirects_left) {
                hop.too_many_redirects = true;
                return 0;
            }
            hop.redirect_to = std::move(*location);
            return 0;  // the redirect's own body is of no interest
        }
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        head.content_length = static_cast<std::uint64_t>(length);
    }
    hop.head = std::move(head);
    hop.head_time = hop.last_data = Clock::now();
    if (*hop.on_head && !(*hop.on_head)(*hop.head)) {
        hop.stopped = true;
        return 0;
    }
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    if (!hop.head) {
        hop.sink_error = "answer without a head";
        return 0;
    }
    hop.last_data = Clock::now();
    hop.body_bytes += n;
    if (n == 0 || !*hop.on_body) return n;
    auto written = (*hop.on_body)(data, n);
    if (!written) {
        hop.sink_error = written.error();
        return 0;
    }
    return n;
}

}  // namespace

struct HttpClient::State {
    HttpClientOptions options;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~State() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

std::optional<std::string> HttpHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return state_->options; }

// The texts of OpenSSL's errors are loaded with its set-up (about 0.7 MiB of
// the launcher's memory): libcurl words a TLS failure with OpenSSL's reason
// ("...:SSL routines::wrong version number"), and without the texts the user
// would read only its number. Asking for them here, before anything else sets
// OpenSSL up, keeps them whatever a later set-up asks for.
void init_tls_library() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

Result<HttpClient> make_http_client(const HttpClientOptions& options) {
    if (!curl_ready()) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    auto state = std::make_unique<HttpClient::State>();
    state->options = options;
    state->easy = curl_easy_init();
    state->multi = curl_multi_init();
    if (state->easy == nullptr || state->multi == nullptr) {
        return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    }
    return HttpClient(std::move(state));
}

std::string proxy_for_url(std::string_view url) {
    const std::string scheme = lower_scheme(url);
    std::optional<std::string> proxy;
    if (scheme == "http") proxy = env_either("http_proxy", "HTTP_PROXY");
    if (scheme == "https") proxy = env_either("https_proxy", "HTTPS_PROXY");
    if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
    return proxy.value_or(std::string());
}

namespace {

// The request's own headers, the same on every hop.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
};

void add_request_headers(const HttpRequest& request, HeaderList& headers) {
    headers.list = curl_slist_append(headers.list, "Accept: */*");
    // libcurl would add "Proxy-Connection: Keep-Alive" towards an HTTP proxy;
    // the launcher sends no header beyond Accept and Range.
    headers.list = curl_slist_append(headers.list, "Proxy-Connection:");
    if (request.range_from) {
        headers.list = curl_slist_append(
            headers.list, ("Range: bytes=" + std::to_string(*request.range_from) + "-").c_str());
    }
}

// Sets the handle up for one hop to `url`. Redirects are followed by hand,
// one hop at a time, so that each hop's head can be seen.
void prepare_hop(HttpClient::State& s, const std::string& url, const HeaderList& headers,
                 const std::string& no_proxy, Hop& hop) {
    const HttpClientOptions& opt = s.options;
    // Reset keeps live connections, so a redirect to the same server reuses one.
    CURL* e = s.easy;
    curl_easy_reset(e);
    s.errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, opt.connect_timeout.count())));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(opt.receive_buffer_bytes));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opt.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    const std::string proxy = proxy_for_url(url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
}

// The time by which the hop must have made progress, and since when it has
// been waiting for it: the head is bounded from the request's start; after
// it, the whole body and each read are bounded, whichever ends first.
struct Deadline {
    Clock::time_point at;
    Clock::time_point waiting_since;
};

Deadline next_deadline(const HttpClientOptions& opt, const Hop& hop, Clock::time_point start) {
    if (!hop.head) return {start + opt.head_timeout, start};
    Deadline deadline{Clock::time_point::max(), hop.head_time};
    if (opt.body_timeout) deadline.at = hop.head_time + *opt.body_timeout;
    if (opt.read_timeout && hop.last_data + *opt.read_timeout < deadline.at) {
        deadline = {hop.last_data + *opt.read_timeout, hop.last_data};
    }
    return deadline;
}

// How one hop ended: libcurl's result, or a failure of our own (a time-out
// or a multi-interface error).
struct HopEnd {
    CURLcode result = CURLE_OK;
    std::optional<std::string> local_error;
};

// Drives the hop until libcurl finishes it or its deadline passes.
HopEnd run_hop(HttpClient::State& s, Hop& hop, Clock::time_point start) {
    HopEnd end;
    if (CURLMcode mc = curl_multi_add_handle(s.multi, s.easy); mc != CURLM_OK) {
        end.local_error = curl_multi_strerror(mc);
    }
    while (!end.local_error) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(s.multi, &running); mc != CURLM_OK) {
            end.local_error = curl_multi_strerror(mc);
            break;
        }
        bool finished = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                end.result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;

        const auto now = Clock::now();
        const Deadline deadline = next_deadline(s.options, hop, start);
        if (now >= deadline.at) {
            end.local_error = timeout_text(deadline.waiting_since, hop.body_bytes);
            break;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now);
        int wait_ms = static_cast<int>(std::min<std::int64_t>(wait.count(), 1000));
        curl_multi_poll(s.multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(s.multi, s.easy);
    return end;
}

// The outcome of the final hop, the first matching reason winning.
HttpOutcome classify_outcome(const HttpClient::State& s, Hop& hop, HopEnd& end) {
    HttpOutcome outcome;
    outcome.head = std::move(hop.head);
    if (hop.too_many_redirects) {
        outcome.end = HttpEnd::request_failed;
        outcome.error = "Maximum (" + std::to_string(s.options.max_redirects) + ") redirects followed";
    } else if (hop.sink_error) {
        outcome.end = HttpEnd::sink_failed;
        outcome.error = std::move(*hop.sink_error);
    } else if (hop.stopped) {
        outcome.end = HttpEnd::stopped;
    } else if (end.local_error || end.result != CURLE_OK) {
        outcome.end = outcome.head ? HttpEnd::body_failed : HttpEnd::request_failed;
        if (end.local_error) {
            outcome.error = std::move(*end.local_error);
        } else if (s.errbuf[0] != '\0') {
            outcome.error = s.errbuf;
        } else {
            outcome.error = curl_easy_strerror(end.result);
        }
    } else if (!outcome.head) {
        outcome.end = HttpEnd::request_failed;
        outcome.error = "the server sent no answer";
    } else {
        outcome.end = HttpEnd::complete;
    }
    return outcome;
}

}  // namespace

HttpOutcome HttpClient::get(const HttpRequest& request, const HeadCallback& on_head,
                            const BodyCallback& on_body) {
    const auto start = Clock::now();
    const std::string no_proxy = env_either("no_proxy", "NO_PROXY").value_or(std::string());
    HeaderList headers;
    add_request_headers(request, headers);

    std::string url = encode_url_bytes(clean_address(request.url));
    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.on_head = &on_head;
        hop.on_body = &on_body;
        hop.easy = state_->easy;
        hop.redirects_left = redirects < state_->options.max_redirects;

        prepare_hop(*state_, url, headers, no_proxy, hop);
        HopEnd end = run_hop(*state_, hop, start);

        if (hop.redirect_to && !end.local_error) {
            auto next = resolve_location(url, *hop.redirect_to);
            if (!next) {
                HttpOutcome outcome;
                outcome.end = HttpEnd::request_failed;
                outcome.error = next.error();
                return outcome;
            }
            url = std::move(*next);
            continue;
        }
        return classify_outcome(*state_, hop, end);
    }
}

Result<HttpTextAnswer> fetch_text(HttpClient& client, const std::string& url,
                                  std::size_t max_body_bytes) {
    HttpTextAnswer answer;
    auto outcome = client.get(
        HttpRequest{url, std::nullopt},
        [&](const HttpHead& head) {
            answer.status = head.status;
            return true;
        },
        [&](const char* data, std::size_t size) -> Result<void> {
            if (answer.body.size() + size > max_body_bytes) {
                return fail("answer larger than " + std::to_string(max_body_bytes) + " bytes");
            }
            answer.body.append(data, size);
            return {};
        });
    if (outcome.end != HttpEnd::complete) return fail(outcome.error);
    return answer;
}

std::string status_text(int status) {
    struct Phrase {
        int code;
        const char* text;
    };
    static constexpr Phrase phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const char* reason = "<unknown status code>";
    for (const auto& p : phrases) {
        if (p.code == status) reason = p.text;
    }
    return std::to_string(status) + " " + reason;
}

}  // namespace launcher
