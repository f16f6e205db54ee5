/*
 * Tests check_launcher_version against a local HTTP server. Each base address has the launcher's
 * check path and the version appended, and the addresses are tried in order. The cases pin down
 * which answers end the check and how wrapped bodies ({"data": ...}) and bare bodies are read.
 * They also check that when no address gives a usable answer, the result is the default
 * UpdateInfo. The server is started and stopped around every test, and the routes and request log
 * are reset for each case.
 */
#include "catalog/version_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_guard.hpp"
#include "http_test_server.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;

class VersionCheckTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    // Two-second limits stop one stalled request from hanging the whole test. The
    // unreachable-address test shortens the head timeout further.
    HttpClientOptions options() const {
        HttpClientOptions o;
        o.connect_timeout = 2s;
        o.head_timeout = 2s;
        o.body_timeout = 2s;
        return o;
    }
    // target builds the path a request to base "/name" should arrive at, for example
    // "/a/web/platform/checkVersion?platform=launcher&version=1.1.7".
    std::string target(const std::string& name, const std::string& version = "1.1.7") {
        return "/" + name + CHECK_VERSION_PATH + version;
    }
    std::vector<std::string> bases() { return {server.url("/a"), server.url("/b"), server.url("/c")}; }

    test::ScopedProxyEnv env;
    HttpTestServer server;
};

// The defaults match the default record: updateType 3, empty text and size 0. So info(false)
// equals UpdateInfo{}.
UpdateInfo info(bool has, std::string version = "", std::int32_t type = 3, std::string url = "",
                std::string sha = "", std::string sig = "", std::int64_t size = 0, std::string notes = "") {
    return UpdateInfo{has, std::move(version), type, std::move(url), std::move(sha), std::move(sig), size,
                      std::move(notes)};
}

TEST_F(VersionCheckTest, WrapThenRawAcrossTheAddresses) {
    // What the later addresses say when a case does not override them: an
    // update, so that a case which stops early is told apart.
    const std::string later = R"({"hasUpdate":true,"version":"9.9.9"})";
    struct Case {
        const char* name;
        int status;
        std::string first;  // body at the first address
        UpdateInfo expected;
        std::size_t requests;
        std::string second = "";  // body at the 2nd and 3rd address; empty: `later`
    };
    // A wrapped body whose data is an object or an array ends the check after one request, even
    // with code 500. snake_case keys are read before camelCase ones. An empty or false snake_case
    // value still wins, while null falls through to camelCase. A bare body ends the check only
    // when it reports an update, even with HTTP status 500. Otherwise, and for unreadable bodies,
    // the next address is asked. If no address reports an update, the default record is returned
    // rather than the last answer.
    const Case cases[] = {
        {"wrapped no-update ends the check", 200, R"({"code":0,"data":{"hasUpdate":false}})", info(false), 1},
        {"wrapped snake-case empty text hides camel case", 200,
         R"({"data":{"has_update":true,"download_url":"","downloadUrl":"http://x/u.zip"}})", info(true), 1},
        {"wrapped has_update null falls to hasUpdate", 200, R"({"data":{"has_update":null,"hasUpdate":true}})",
         info(true), 1},
        {"wrapped error code with data is accepted", 200,
         R"({"code":500,"data":{"has_update":true,"version":"2.0.0","update_type":1,"updateType":2,
             "file_size":10,"fileSize":20,"release_notes":"a","releaseNotes":"b","sha256":"ab","signature":"c2ln"}})",
         info(true, "2.0.0", 1, "", "ab", "c2ln", 10, "a"), 1},
        {"wrapped in array form", 200,
         R"({"data":[null,true,"3.0",null,"http://x/3.zip",null,null,null,2,null,null,null,null],"code":0})",
         info(true, "3.0", 2, "http://x/3.zip"), 1},
        {"data null is read again bare", 200, R"({"code":0,"data":null,"hasUpdate":true,"version":"2.1"})",
         info(true, "2.1"), 1},
        {"bare update without type and size", 200,
         R"({"hasUpdate":true,"version":"2.2","downloadUrl":"http://x/2.zip","sha256":"aa","signature":"cw=="})",
         info(true, "2.2", 3, "http://x/2.zip", "aa", "cw==", 0), 1},
        {"same bare answer with status 500", 500,
         R"({"hasUpdate":true,"version":"2.2","downloadUrl":"http://x/2.zip","sha256":"aa","signature":"cw=="})",
         info(true, "2.2", 3, "http://x/2.zip", "aa", "cw==", 0), 1},
        {"bare snake-case false beats camel-case true", 200, R"({"has_update":false,"hasUpdate":true})",
         info(true, "9.9.9"), 2},
        {"bare answers without an update end with the default", 200, R"({"hasUpdate":false})", info(false), 3,
         R"({"version":"5"})"},
        {"hasUpdate as a number is unreadable", 200, R"({"hasUpdate":1})", info(true, "9.9.9"), 2},
        {"trailing text is unreadable", 200, R"({"data":{"hasUpdate":false}} x)", info(true, "9.9.9"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request log is cleared so request_count counts only this case's requests.
        server.clear_requests();
        server.route(target("a"), Reply::text(c.status, c.first));
        // An empty second body means addresses b and c answer with later. A case that goes on past
        // the first address therefore ends with version 9.9.9.
        const std::string rest = c.second.empty() ? later : c.second;
        server.route(target("b"), Reply::text(200, rest));
        server.route(target("c"), Reply::text(200, rest));
        EXPECT_EQ(check_launcher_version("1.1.7", bases(), options()), c.expected);
        EXPECT_EQ(server.request_count(), c.requests);
    }
}

TEST_F(VersionCheckTest, VersionTextGoesIntoTheAddressUnchanged) {
    server.set_handler([](const test::RecordedRequest&) { return Reply::text(200, R"({"data":{}})"); });
    // An empty data object is a wrapped answer with nothing set, so it reads as the default
    // record.
    EXPECT_EQ(check_launcher_version("1.0&beta 2", {server.url("/a")}, options()), UpdateInfo{});
    ASSERT_EQ(server.request_count(), 1u);
    // "&" stays a separator; the blank, which no request line can carry, is
    // percent-encoded by the client.
    EXPECT_EQ(server.requests()[0].target, "/a/web/platform/checkVersion?platform=launcher&version=1.0&beta%202");
}

// Each address yields no answer: a closed port on the loopback address, a reply whose head arrives
// after the 300 ms head timeout, and a file: address. The result is the default record, written
// exactly as the record writer writes UpdateInfo{}.
TEST_F(VersionCheckTest, NoAddressReachableGivesTheDefaultRecord) {
    auto o = options();
    o.head_timeout = 300ms;
    Reply late = Reply::text(200, R"({"data":{"hasUpdate":true}})");
    late.head_delay = 1s;
    server.route(target("late"), late);
    const auto got = check_launcher_version("1.1.7", {"http://127.0.0.1:1", server.url("/late"), "file:///etc/hostname"}, o);
    EXPECT_EQ(got, UpdateInfo{});
    EXPECT_EQ(write_update_info(got),
              R"({"hasUpdate":false,"version":"","updateType":3,"downloadUrl":"","sha256":"","signature":"","fileSize":0,"releaseNotes":""})");
}

}  // namespace
}  // namespace launcher
