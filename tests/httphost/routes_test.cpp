// The service's routes, token check and registry effects, over real sockets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httphost/httphost.hpp"
#include "httphost/request.hpp"
#include "loopback_client.hpp"

namespace launcher {
namespace {

using test::Connection;
using test::make_request;

// Exact answers compared byte for byte; each Content-Length is the body length, for example 11 for
// {"ok":true}.
const std::string OK_200 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";
const std::string BAD_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\n{\"ok\":false}";
const std::string NOT_FOUND_404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\n{\"ok\":false}";
const std::string UNAUTHORIZED_401 =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
    "Connection: close\r\n\r\n{\"ok\":false,\"error\":\"unauthorized\"}";

// Each test gets a new host on a system-chosen port, a port file in its own folder, and a manual
// clock so heartbeat times are known.
class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = new_http_host();
        HttpServiceOptions options;
        options.ports = {};
        options.port_file_dir = folder.path();
        options.clock = clock.function();
        port = start_http_host(host, options);
        ASSERT_NE(port, 0);
    }

    // Sends the request with the correct token and returns the whole answer.
    std::string call(std::string_view method, std::string_view path, std::string_view body = {}) {
        return test::exchange(port, make_request(method, path, host.token, body));
    }

    // The body of a 200 answer, or the whole answer when it is something else.
    std::string status_body() {
        const std::string answer = call("GET", "/status");
        const auto split = answer.find("\r\n\r\n");
        // rfind at position 0 checks only that the answer starts with the 200 status line.
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || split == std::string::npos) return answer;
        return answer.substr(split + 4);
    }

    // Sorted under the registry lock, so keys compare in a fixed order.
    std::vector<std::string> registry_keys() {
        std::lock_guard lock(host.registry->mutex);
        std::vector<std::string> keys;
        for (const auto& [key, entry] : host.registry->entries) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    test::TempDir folder;
    test::ManualClock clock;
    HttpHost host;
    uint16_t port = 0;
};

TEST(HttpResponseFormat, HeadersAndReasonsAreExact) {
    EXPECT_EQ(format_http_response(200, R"({"ok":true})"), OK_200);
    EXPECT_EQ(format_http_response(401, R"({"ok":false,"error":"unauthorized"})"), UNAUTHORIZED_401);
    EXPECT_EQ(format_http_response(204, ""),
              "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // The length counts bytes, not characters.
    EXPECT_NE(format_http_response(200, "\"\xE5\xB9\xB3\"").find("Content-Length: 5\r\n"),
              std::string::npos);
}

// The header name matches in any case, but the value must equal the token exactly; an unknown path
// with a bad token gets 401, not 404, so the token check comes before routing.
TEST_F(RoutesTest, EveryRouteNeedsTheExactToken) {
    std::string upper = host.token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string body = R"({"platform":"shop","pid":7})";
    struct Route {
        const char* method;
        const char* path;
    };
    const Route routes[] = {{"GET", "/status"},      {"POST", "/register"},
                            {"POST", "/heartbeat"},  {"POST", "/unregister"},
                            {"POST", "/shutdown-confirm"}, {"POST", "/nowhere"}};
    struct Case {
        const char* name;
        std::optional<std::string> token;
        const char* header;
        bool accepted;
    };
    const Case cases[] = {
        {"good", host.token, "X-Launcher-Token", true},
        {"header name lower case", host.token, "x-launcher-token", true},
        {"header name upper case", host.token, "X-LAUNCHER-TOKEN", true},
        {"missing", std::nullopt, "X-Launcher-Token", false},
        {"value in upper case", upper, "X-Launcher-Token", false},
        {"wrong", std::string(32, '0'), "X-Launcher-Token", false},
        {"prefix only", host.token.substr(0, 31), "X-Launcher-Token", false},
        {"empty", std::string(), "X-Launcher-Token", false},
    };
    for (const Route& route : routes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + ", token " + c.name);
            // An empty optional leaves the token header out altogether.
            std::optional<std::string_view> token;
            if (c.token) token = *c.token;
            const std::string answer =
                test::exchange(port, make_request(route.method, route.path, token, body, c.header));
            if (!c.accepted) {
                EXPECT_EQ(answer, UNAUTHORIZED_401);
            } else if (std::string_view(route.path) == "/nowhere") {
                EXPECT_EQ(answer, NOT_FOUND_404);
            } else {
                EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
            }
        }
    }
}

// Both missing and wrong tokens are refused before the body is read into the registry.
TEST_F(RoutesTest, RefusedRequestsLeaveTheRegistryAlone) {
    const std::string body = R"({"platform":"shop","pid":7})";
    EXPECT_EQ(test::exchange(port, make_request("POST", "/register", std::nullopt, body)),
              UNAUTHORIZED_401);
    EXPECT_EQ(test::exchange(port, make_request("POST", "/register", "nope", body)),
              UNAUTHORIZED_401);
    EXPECT_TRUE(registry_keys().empty());
}

// When the header appears twice, the last one counts, and spaces around its value are ignored.
TEST_F(RoutesTest, LaterTokenHeaderWins) {
    const std::string good = host.token;
    const std::string wrong(32, 'f');
    const std::string both_good_last = "GET /status HTTP/1.1\r\nX-Launcher-Token: " + wrong +
                                       "\r\nx-launcher-token:   " + good + "  \r\n\r\n";
    EXPECT_EQ(test::exchange(port, both_good_last).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    const std::string both_wrong_last = "GET /status HTTP/1.1\r\nX-Launcher-Token: " + good +
                                        "\r\nX-Launcher-Token: " + wrong + "\r\n\r\n";
    EXPECT_EQ(test::exchange(port, both_wrong_last), UNAUTHORIZED_401);
}

TEST_F(RoutesTest, PreflightNeedsNoTokenOnAnyPath) {
    const std::string preflight =
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, X-Launcher-Token\r\n"
        "Connection: close\r\n\r\n";
    // The size check keeps the expected text from drifting; this answer has no Content-Type or
    // Content-Length header.
    ASSERT_EQ(preflight.size(), 158u);
    // The path, including a query or "*", and the token, missing or wrong, make no difference to
    // the preflight answer.
    for (const char* path : {"/status", "/register", "/anything?x=1", "*"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(test::exchange(port, make_request("OPTIONS", path, std::nullopt)), preflight);
        EXPECT_EQ(test::exchange(port, make_request("OPTIONS", path, "wrong")), preflight);
    }
}

// Paths keep their query and fragment, and methods are case-sensitive, so each of these is a 404;
// even lowercase options is not a preflight.
TEST_F(RoutesTest, MethodsAndPathsMatchExactly) {
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"GET", "/status?x"}, {"GET", "/status#top"}, {"get", "/status"}, {"POST", "/status"},
        {"GET", "/register"}, {"post", "/register"},  {"POST", "/Register"}, {"GET", "/"},
        {"PUT", "/heartbeat"}, {"options", "/status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(call(c.method, c.path, R"({"platform":"a","pid":1})"), NOT_FOUND_404);
    }
    // None of these requests reached a route, so nothing was registered.
    EXPECT_TRUE(registry_keys().empty());
    // No path at all means "/", which is no route either.
    EXPECT_EQ(test::exchange(port, "GET\r\nX-Launcher-Token: " + host.token + "\r\n\r\n"),
              NOT_FOUND_404);
}

// Without Content-Length, the body is taken as empty, so /register answers 400 at once.
TEST_F(RoutesTest, BodyWithoutLengthIsOnlyWhatCameWithTheHead) {
    Connection c(port);
    c.send("POST /register HTTP/1.1\r\nX-Launcher-Token: " + host.token + "\r\n\r\n");
    // The answer comes before the body is ever sent.
    EXPECT_EQ(c.read_all(), BAD_400);
    EXPECT_TRUE(registry_keys().empty());
}

TEST_F(RoutesTest, AnnouncedBodyIsWaitedFor) {
    const std::string body = R"({"platform":"shop","pid":12,"port":9000})";
    Connection c(port);
    const std::string request = make_request("POST", "/register", host.token, body);
    // Splits five bytes into the body, so the first send ends partway through it.
    const size_t split = request.size() - body.size() + 5;
    c.send(request.substr(0, split));
    c.send(request.substr(split));
    EXPECT_EQ(c.read_all(), OK_200);
    EXPECT_EQ(registry_keys(), std::vector<std::string>{"shop:12"});
}

// A second register for the same platform and pid replaces the whole entry.
TEST_F(RoutesTest, RegisterKeysByPlatformAndPid) {
    EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":5,"port":1})"), OK_200);
    EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":5,"port":2})"), OK_200);
    EXPECT_EQ(registry_keys(), std::vector<std::string>{"shop:5"});
    {
        std::lock_guard lock(host.registry->mutex);
        EXPECT_EQ(host.registry->entries.at("shop:5").port, 2);  // replaced whole
    }
    EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":6})"), OK_200);
    // A pid of 4294967295 is stored as -1, a missing pid as 0, and a body that is not an object as
    // an empty platform with pid 0.
    EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":4294967295})"), OK_200);
    EXPECT_EQ(call("POST", "/register", R"({"platform":"shop"})"), OK_200);
    EXPECT_EQ(call("POST", "/register", R"([])"), OK_200);
    EXPECT_EQ(registry_keys(),
              (std::vector<std::string>{":0", "shop:-1", "shop:0", "shop:5", "shop:6"}));
    std::lock_guard lock(host.registry->mutex);
    const RunningPlatformEntry& minus_one = host.registry->entries.at("shop:-1");
    EXPECT_EQ(minus_one.pid, -1);
    EXPECT_EQ(minus_one.last_heartbeat, static_cast<int64_t>(clock.get()));
    EXPECT_FALSE(minus_one.port.has_value());
}

// Trailing data after the object or an unparsable body gives 400 on /register and /heartbeat,
// while /unregister and /shutdown-confirm still answer 200; nothing is registered.
TEST_F(RoutesTest, UnreadableBodies) {
    const char* bodies[] = {R"({"platform":"a","pid":1}{"platform":"a","pid":2})",
                            R"({"platform":"a","pid":1} x)", "", "{", "not json"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/register", body), BAD_400);
        EXPECT_EQ(call("POST", "/heartbeat", body), BAD_400);
        EXPECT_EQ(call("POST", "/unregister", body), OK_200);
        EXPECT_EQ(call("POST", "/shutdown-confirm", body), OK_200);
    }
    EXPECT_TRUE(registry_keys().empty());
}

// A heartbeat for an unknown key inserts it with the given port.
TEST_F(RoutesTest, HeartbeatRefreshesOrInserts) {
    EXPECT_EQ(call("POST", "/heartbeat", R"({"platform":"new","pid":3,"port":80})"), OK_200);
    EXPECT_EQ(status_body(), R"([{"platform":"new","pid":3,"last_heartbeat":)" +
                                 std::to_string(clock.get()) + R"(,"port":80}])");

    clock.advance(10);
    EXPECT_EQ(call("POST", "/heartbeat", R"({"platform":"new","pid":3,"port":81})"), OK_200);
    std::lock_guard lock(host.registry->mutex);
    const RunningPlatformEntry& entry = host.registry->entries.at("new:3");
    EXPECT_EQ(entry.last_heartbeat, static_cast<int64_t>(clock.get()));
    // A heartbeat for a known key moves only last_heartbeat.
    EXPECT_EQ(entry.port, 80);  // a heartbeat keeps the registered port
}

// Each removal drops only the named key, and removing a key that does not exist still answers 200.
TEST_F(RoutesTest, UnregisterAndShutdownConfirmForgetTheKey) {
    for (const char* path : {"/unregister", "/shutdown-confirm"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":1})"), OK_200);
        EXPECT_EQ(call("POST", "/register", R"({"platform":"shop","pid":2})"), OK_200);
        EXPECT_EQ(call("POST", path, R"({"platform":"shop","pid":1})"), OK_200);
        EXPECT_EQ(registry_keys(), std::vector<std::string>{"shop:2"});
        EXPECT_EQ(call("POST", path, R"({"platform":"shop","pid":99})"), OK_200);  // no such key
        EXPECT_EQ(call("POST", path, R"({"platform":"shop","pid":2})"), OK_200);
        EXPECT_TRUE(registry_keys().empty());
    }
}

// "old" is registered at T and "young" at T+1; at T+14 both are listed, and at T+15 "old" is 15 s
// old, so it is left out and removed from the registry.
TEST_F(RoutesTest, StatusListsLiveEntriesAndPrunesTheRest) {
    EXPECT_EQ(status_body(), "[]");
    EXPECT_EQ(call("POST", "/register", R"({"platform":"old","pid":1})"), OK_200);
    clock.advance(1);
    EXPECT_EQ(call("POST", "/register", R"({"platform":"young","pid":2,"port":-5})"), OK_200);

    clock.advance(13);  // "old" is 14 s old
    auto listed = nlohmann::json::parse(status_body());
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.size(), 2u);

    clock.advance(1);  // "old" is 15 s old
    const std::string young = R"({"platform":"young","pid":2,"last_heartbeat":)" +
                              std::to_string(clock.get() - 14) + R"(,"port":-5})";
    EXPECT_EQ(status_body(), "[" + young + "]");
    EXPECT_EQ(registry_keys(), std::vector<std::string>{"young:2"});
}

// The escaped quote and newline come back escaped, and the three escaped bytes come back
// unchanged.
TEST_F(RoutesTest, StatusEscapesPlatformText) {
    EXPECT_EQ(call("POST", "/register", "{\"platform\":\"a\\\"b\\n\xE5\xB9\xB3\xFF\",\"pid\":1}"),
              OK_200);
    // The invalid byte arrives as U+FFFD; quotes and control characters are escaped.
    EXPECT_EQ(status_body(), "[{\"platform\":\"a\\\"b\\n\xE5\xB9\xB3\xEF\xBF\xBD\",\"pid\":1,"
                             "\"last_heartbeat\":" +
                                 std::to_string(clock.get()) + ",\"port\":null}]");
}

}  // namespace
}  // namespace launcher
