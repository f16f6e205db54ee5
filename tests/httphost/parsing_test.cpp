// Request heads, report bodies and text decoding, case by case.
#include <gtest/gtest.h>

#include "httphost/httphost.hpp"
#include "httphost/request.hpp"

namespace launcher {
namespace {

TEST(AnnouncedContentLength, Table) {
    struct Case {
        const char* head;
        std::optional<uint64_t> length;
    };
    // The value may have surrounding blanks, one leading plus and leading zeros. It yields nothing
    // when it is empty, carries a minus or a second sign, has trailing text or a hex prefix, or
    // exceeds UINT64_MAX: 18446744073709551615 parses, one more does not. Header names match
    // regardless of case.
    const Case cases[] = {
        {"POST /r HTTP/1.1\r\nContent-Length: 5", 5},
        {"POST /r HTTP/1.1\r\nContent-Length: +5", 5},
        {"POST /r HTTP/1.1\r\nContent-Length:  5 \t", 5},
        {"POST /r HTTP/1.1\r\ncontent-length:5", 5},
        {"POST /r HTTP/1.1\r\nCONTENT-LENGTH: 007", 7},
        {"POST /r HTTP/1.1\r\nContent-Length: \xC2\xA0" "5", 5},  // Unicode space is trimmed
        {"POST /r HTTP/1.1\r\nContent-Length: 0", 0},
        {"POST /r HTTP/1.1\r\nContent-Length: 18446744073709551615", UINT64_MAX},
        {"POST /r HTTP/1.1\r\nContent-Length: 18446744073709551616", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: ", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length:", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: +", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: -1", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: -0", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: ++5", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: 5x", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: 5 5", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: 0x10", std::nullopt},
        // Only the first such line counts, even when it is unusable.
        {"POST /r HTTP/1.1\r\nContent-Length: 5x\r\nContent-Length: 3", std::nullopt},
        {"POST /r HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 3", 4},
        // A space before the colon is another header name.
        {"POST /r HTTP/1.1\r\nContent-Length : 5\r\nContent-Length: 6", 6},
        {"POST /r HTTP/1.1\r\nX-Content-Length: 5", std::nullopt},
        {"POST /r HTTP/1.1", std::nullopt},
        // Lines split at a bare LF too.
        {"POST /r HTTP/1.1\nContent-Length: 9", 9},
    };
    // SCOPED_TRACE attaches the head to any failure, so a failing row in the loop can be told
    // apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(announced_content_length(c.head), c.length);
    }
}

TEST(ReportBody, Table) {
    struct Case {
        std::string body;
        bool readable;
        std::string platform;
        int32_t pid;
        std::optional<int32_t> port;
    };
    // Integers in the signed 64-bit range keep their low 32 bits: 4294967295 and -4294967297
    // become -1, 2147483648 becomes INT32_MIN, and 4294967296 as a port becomes 0. Numbers beyond
    // that range, numbers with a fraction or exponent, and values of another type leave the field
    // at 0 or absent. Any single JSON value is accepted, but only an object yields fields, and a
    // later duplicate key wins.
    const Case cases[] = {
        {R"({"platform":"shop","pid":12,"port":48000})", true, "shop", 12, 48000},
        {" \t\r\n{\"platform\":\"shop\"} \r\n", true, "shop", 0, std::nullopt},
        {R"({"pid":4294967295})", true, "", -1, std::nullopt},
        {R"({"pid":-4294967297,"port":4294967296})", true, "", -1, 0},
        {R"({"pid":2147483648})", true, "", INT32_MIN, std::nullopt},
        {R"({"pid":9223372036854775807})", true, "", -1, std::nullopt},
        {R"({"pid":9223372036854775808})", true, "", 0, std::nullopt},
        {R"({"pid":-9223372036854775808})", true, "", 0, std::nullopt},
        {R"({"pid":-9223372036854775809})", true, "", 0, std::nullopt},
        {R"({"pid":12.0,"port":1e3})", true, "", 0, std::nullopt},
        {R"({"pid":"12","port":null,"platform":7})", true, "", 0, std::nullopt},
        {R"({"pid":1,"pid":2})", true, "", 2, std::nullopt},
        {R"({"other":[1,{"x":2}],"pid":3})", true, "", 3, std::nullopt},
        {R"([1,2,3])", true, "", 0, std::nullopt},
        {R"("text")", true, "", 0, std::nullopt},
        {"null", true, "", 0, std::nullopt},
        {"", false, "", 0, std::nullopt},
        {"   ", false, "", 0, std::nullopt},
        {R"({}{})", false, "", 0, std::nullopt},
        {R"({} 1)", false, "", 0, std::nullopt},
        {"\f{}", false, "", 0, std::nullopt},
        {"{}\v", false, "", 0, std::nullopt},
        {R"({"pid":1,})", false, "", 0, std::nullopt},
        {R"({"pid":01})", false, "", 0, std::nullopt},
        {R"({"pid":1e400})", false, "", 0, std::nullopt},
        {"/* c */ {}", false, "", 0, std::nullopt},
        {R"({"platform":"\ud800"})", false, "", 0, std::nullopt},
        {std::string(128, '[') + std::string(128, ']'), true, "", 0, std::nullopt},
        {std::string(129, '[') + std::string(129, ']'), false, "", 0, std::nullopt},
        {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + ",\"pid\":4}", true, "", 4,
         std::nullopt},
        {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", false, "", 0,
         std::nullopt},
        // Brackets inside strings are not nesting.
        {"{\"platform\":\"" + std::string(200, '[') + "\"}", true, std::string(200, '['), 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const auto report = read_report_body(c.body);
        // ASSERT stops the row when readability differs, since the field checks below would then
        // read an empty optional.
        ASSERT_EQ(report.has_value(), c.readable);
        if (!report) continue;
        EXPECT_EQ(report->platform, c.platform);
        EXPECT_EQ(report->pid, c.pid);
        EXPECT_EQ(report->port, c.port);
    }
}

TEST(ParseHttpRequest, RequestLineHeadersAndBody) {
    struct Case {
        std::string raw;
        std::string method;
        std::string path;
        std::optional<std::string> token;
        std::string body;
    };
    // Method and path are the first two whitespace-separated words of the first line, and the path
    // defaults to "/". Header names are trimmed and matched regardless of case, and the value is
    // split at the first colon only, so "v:w" stays whole. Lines without a colon are ignored, and
    // the last token header wins. The body starts after the first blank line; with none, there is
    // no body.
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nX-Launcher-Token: abc\r\n\r\n", "GET", "/status", "abc", ""},
        {"GET   /status?x=1   extra words\r\n\r\n", "GET", "/status?x=1", std::nullopt, ""},
        {"GET\r\n\r\n", "GET", "/", std::nullopt, ""},
        {"\r\n\r\nbody", "", "/", std::nullopt, "body"},
        {"", "", "/", std::nullopt, ""},
        // No blank line: everything is head.
        {"POST /register HTTP/1.1\r\nX-Launcher-Token: t\r\n{}", "POST", "/register", "t", ""},
        // The body is everything after the first blank line.
        {"POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n\r\nmore", "POST", "/r",
         std::nullopt, "{}\r\n\r\nmore"},
        {"GET /s HTTP/1.1\r\n  X-LAUNCHER-token  :  v:w  \r\nbroken line\r\n\r\n", "GET", "/s",
         "v:w", ""},
        {"GET /s HTTP/1.1\r\nx-launcher-token: one\r\nX-Launcher-Token: two\r\n\r\n", "GET", "/s",
         "two", ""},
        {"GET /s HTTP/1.1\r\nx-launcher-token:\r\n\r\n", "GET", "/s", "", ""},
        // A request line never counts as a header.
        {"x-launcher-token: a b\r\n\r\n", "x-launcher-token:", "a", std::nullopt, ""},
        {"GET /\xFF HTTP/1.1\r\n\r\n", "GET", "/\xEF\xBF\xBD", std::nullopt, ""},
    };
    // All four fields are compared on every row, so a row that targets one field also pins the
    // defaults of the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const LoopbackRequest request = parse_http_request(c.raw);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.token, c.token);
        EXPECT_EQ(request.body, c.body);
    }
}

}  // namespace
}  // namespace launcher
