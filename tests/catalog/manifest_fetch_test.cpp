/*
 * Drives fetch_manifest against a local HTTP test server and two temporary folders, a data folder
 * and a launcher folder. Each test checks which addresses are asked and in what order, which
 * manifest comes back, and what the cache file holds afterwards. The fixture starts the server for
 * each test and builds ManifestSources whose folder callbacks return its two folders and whose
 * time limits are two seconds. The cases show the live addresses tried in order, then
 * manifest-cache.json in the data folder, then platforms.json in the launcher folder. Unusable or
 * unreadable sources are passed over rather than ending the fetch.
 */
#include "catalog/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/platform_list.hpp"
#include "env_guard.hpp"
#include "http_test_server.hpp"
#include "named_pipe.hpp"
#include "syscall_fault.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Reply;
namespace fs = std::filesystem;

// Gives nullopt when the file cannot be opened, so an absent cache compares equal to a case's
// absent cache_before.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a file can be placed anywhere below the temporary folder.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A JSON text the reader refuses is reported along with the text itself and turns into an empty
// manifest. The comparison that follows still runs and fails.
PlatformManifest manifest_of(const std::string& json) {
    auto m = read_platform_manifest(json);
    EXPECT_TRUE(m) << json;
    return m.value_or(PlatformManifest{});
}

// A port on which nothing listens: the attempt fails at once.
const std::string kRefused = "http://127.0.0.1:1";

class ManifestFetchTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    // The two-second limits end the sixty-second delayed replies of the transport test long before
    // those replies arrive. The folder callbacks capture this, so they return the folders as the
    // fixture holds them at the moment the fetch calls them.
    ManifestSources sources(std::vector<std::string> bases) {
        ManifestSources s;
        s.base_urls = std::move(bases);
        s.data_dir = [this] { return std::optional<fs::path>(data); };
        s.launcher_dir = [this] { return std::optional<fs::path>(app); };
        s.client.connect_timeout = 2s;
        s.client.head_timeout = 2s;
        s.client.body_timeout = 2s;
        return s;
    }
    // This is the request path produced by an address made with base(name). For example, base("a")
    // is the server URL plus "/a", so its manifest is asked for at "/a" followed by MANIFEST_PATH.
    std::string target(const std::string& base) { return "/" + base + MANIFEST_PATH; }
    std::string base(const std::string& name) { return server.url("/" + name); }
    // The data and launcher folders as a case starts: there and empty.
    void empty_folders() {
        // Removing before creating clears any cache, platforms.json, folder or pipe that a
        // previous case left in either folder.
        for (const fs::path& folder : {data, app}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }

    test::ScopedProxyEnv env;
    test::TempDir dir;
    // data and app are declared after dir, so dir already exists when their paths are built from
    // it.
    fs::path data = dir.path() / "data";
    fs::path app = dir.path() / "app";
    HttpTestServer server;
};

TEST_F(ManifestFetchTest, AddressOrderAcceptanceAndFallBacks) {
    const std::string one = R"({"platforms":{"p1":{"name":"One"}}})";
    // Ten empty entries, q0 to q9, form a manifest distinct from one, so each case shows which
    // source supplied the result.
    const std::string ten = [] {
        std::string s = R"({"platforms":{)";
        for (int i = 0; i < 10; ++i) s += (i ? "," : "") + std::string("\"q") + std::to_string(i) + "\":{}";
        return s + "}}";
    }();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Reply>> answers;  // address name -> reply; others 404
        std::optional<std::string> cache_before;             // raw bytes
        std::optional<std::string> local_file;
        std::optional<std::string> expected;                 // bare manifest JSON; nullopt: none
        std::vector<std::string> asked;                      // address names requested, in order
        std::optional<std::string> cache_after;              // bare manifest JSON; nullopt: as before
    };
    // A live body with status 500 is still taken when it wraps a manifest. An envelope whose
    // platforms are empty counts as no manifest, and the next address is asked. A body with data
    // null but platforms at the top level is read bare. Invalid UTF-8 in a live body becomes
    // U+FFFD, yet a cache that is not UTF-8 is passed over. A manifest taken live is cached in the
    // bare form, never as the envelope.
    const Case cases[] = {
        {"status 500 with a wrapped manifest is accepted",
         {{"a", Reply::text(500, R"({"code":500,"data":{"version":"3","platforms":{"p1":{"name":"One"}}}})")}},
         std::nullopt, std::nullopt, R"({"version":"3","platforms":{"p1":{"name":"One"}}})", {"a"},
         R"({"version":"3","platforms":{"p1":{"name":"One"}}})"},
        {"an envelope without platforms goes on to the next address",
         {{"a", Reply::text(200, R"({"code":0,"data":{"platforms":{}}})")}, {"b", Reply::text(200, one)}},
         std::nullopt, std::nullopt, one, {"a", "b"}, one},
        {"code -1 with data null is read bare and cached bare",
         {{"a", Reply::text(200, R"({"code":-1,"data":null,"platforms":{"p3":{"exe":"p3.exe"}}})")}},
         std::nullopt, std::nullopt, R"({"platforms":{"p3":{"exe":"p3.exe"}}})", {"a"},
         R"({"platforms":{"p3":{"exe":"p3.exe"}}})"},
        {"invalid UTF-8 in the body is replaced, not refused",
         {{"a", Reply::text(200, "{\"platforms\":{\"p1\":{\"name\":\"O\xFFne\"}}}")}}, std::nullopt,
         std::nullopt, "{\"platforms\":{\"p1\":{\"name\":\"O\xEF\xBF\xBDne\"}}}", {"a"},
         "{\"platforms\":{\"p1\":{\"name\":\"O\xEF\xBF\xBDne\"}}}"},
        {"a second object after the first is refused",
         {{"a", Reply::text(200, one + R"({"platforms":{"p9":{}}})")}}, std::nullopt, std::nullopt,
         std::nullopt, {"a", "b", "c"}, std::nullopt},
        {"a cache without platforms is passed over for platforms.json", {}, R"({"platforms":{}})",
         R"({"version":"9"})", R"({"version":"9"})", {"a", "b", "c"}, std::nullopt},
        {"the cache beats platforms.json", {}, one, ten, one, {"a", "b", "c"}, std::nullopt},
        {"a cache that is not UTF-8 is passed over", {}, "{\"platforms\":{\"p1\":{\"name\":\"\xFF\"}}}", ten,
         ten, {"a", "b", "c"}, std::nullopt},
        {"nothing usable gives no manifest", {}, std::nullopt, std::nullopt, std::nullopt, {"a", "b", "c"},
         std::nullopt},
        {"an unreadable platforms.json gives no manifest", {}, std::nullopt, "{\"platforms\":[]}",
         std::nullopt, {"a", "b", "c"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_folders();
        if (c.cache_before) write_file(data / "manifest-cache.json", *c.cache_before);
        if (c.local_file) write_file(app / "platforms.json", *c.local_file);
        server.clear_requests();
        // Anything not routed gets a 404. The three addresses also get empty 404s, and the case's
        // own answers are set after those for the same targets.
        server.set_handler([](const test::RecordedRequest&) { return Reply::text(404, "not here"); });
        for (const auto& name : {"a", "b", "c"}) server.route(target(name), Reply::text(404, ""));
        for (const auto& [name, reply] : c.answers) server.route(target(name), reply);

        auto got = fetch_manifest(sources({base("a"), base("b"), base("c")}));

        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, manifest_of(*c.expected));
        } else {
            EXPECT_FALSE(got);
        }
        std::vector<std::string> asked;
        // Every target begins with "/" and a one-letter address name, so the second character
        // names the address asked.
        for (const auto& r : server.requests()) asked.push_back(r.target.substr(1, 1));
        EXPECT_EQ(asked, c.asked);
        const auto cache = read_file(data / "manifest-cache.json");
        // A written cache must be exactly the bare form produced by write_platform_manifest.
        // Otherwise its bytes, or its absence, must match what the case put there before the
        // fetch.
        if (c.cache_after) {
            ASSERT_TRUE(cache);
            EXPECT_EQ(*cache, write_platform_manifest(manifest_of(*c.cache_after)));
        } else {
            EXPECT_EQ(cache, c.cache_before);
        }
        // The cache is replaced in one step: no temporary file stays behind.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++files;
        EXPECT_EQ(files, cache ? 1u : 0u);
    }
}

// The cards must not move when the vendor cannot be reached: the rows stand
// in the order of the vendor's document live, from the cache that answer
// left, and from "platforms.json".
TEST_F(ManifestFetchTest, RowsKeepTheDocumentOrderLiveAndFromEitherFallBack) {
    // These keys are not in alphabetical order, so rows sorted by key would show up as a different
    // list.
    const std::vector<std::string> order = {"youzan", "doudian",  "pdd", "alibaba", "xhs",
                                            "taobao", "channels", "jd",  "weidian", "kuaishou"};
    std::string doc = R"({"version":"1","platforms":{)";
    for (std::size_t i = 0; i < order.size(); ++i) {
        doc += (i ? ",\"" : "\"") + order[i] + R"(":{"version":"1.0.0"})";
    }
    doc += "}}";
    // This launcher folder is empty and is used for building the rows. With no executables there,
    // only the order of the rows is compared.
    const fs::path base_dir = dir.path() / "launcher";
    fs::create_directories(base_dir);
    // A failed fetch gives an empty list, which cannot equal the ten keys.
    const auto keys = [&](const std::optional<PlatformManifest>& m) {
        std::vector<std::string> out;
        if (!m) return out;
        for (const PlatformView& row : build_platform_views(*m, base_dir, {})) out.push_back(row.key);
        return out;
    };

    empty_folders();
    server.route(target("a"), Reply::text(200, R"({"code":0,"data":)" + doc + "}"));
    {
        SCOPED_TRACE("live");
        EXPECT_EQ(keys(fetch_manifest(sources({base("a")}))), order);
    }
    {
        SCOPED_TRACE("from the cache the live answer left");
        ASSERT_TRUE(fs::exists(data / MANIFEST_CACHE_FILE));
        // With only the refused address, the rows can come from nothing but the cache that the
        // live step wrote.
        EXPECT_EQ(keys(fetch_manifest(sources({kRefused}))), order);
    }
    {
        SCOPED_TRACE("from platforms.json");
        // Once the cache is removed, platforms.json holding the same document is the only source
        // left.
        fs::remove(data / MANIFEST_CACHE_FILE);
        write_file(app / FALLBACK_MANIFEST_FILE, doc);
        EXPECT_EQ(keys(fetch_manifest(sources({kRefused}))), order);
    }
}

TEST_F(ManifestFetchTest, UnreadableFallBacksMoveOnInsteadOfFailing) {
    // A folder where a file is expected cannot be read; nor can a file
    // without read permission (which the root user still reads, so the
    // folder stands for both here). A named pipe that nobody writes to is
    // passed over just as a folder is, at once: waiting on it would hold the
    // platform list for good.
    const std::string one = R"({"platforms":{"p1":{"name":"One"}}})";
    // Says what to put at a path where a file is expected: nothing, a folder, or a named pipe.
    enum class Odd { none, folder, pipe };
    struct Case {
        const char* name;
        Odd cache;
        Odd local;
        std::optional<std::string> local_file;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a folder for the cache goes on to platforms.json", Odd::folder, Odd::none, one, one},
        {"a folder for platforms.json gives no manifest", Odd::none, Odd::folder, std::nullopt, std::nullopt},
        {"both folders give no manifest", Odd::folder, Odd::folder, std::nullopt, std::nullopt},
        {"a pipe for the cache goes on to platforms.json", Odd::pipe, Odd::none, one, one},
        {"a pipe for platforms.json gives no manifest", Odd::none, Odd::pipe, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_folders();
        // Declared outside the lambda, so the pipe object lives until the end of the case, while
        // the fetch runs.
        std::optional<test::NamedPipe> pipe;
        const auto place = [&](Odd odd, const fs::path& file) {
            if (odd == Odd::folder) fs::create_directories(file / "inner");
            if (odd == Odd::pipe) pipe.emplace(file);
        };
        place(c.cache, data / "manifest-cache.json");
        place(c.local, app / "platforms.json");
        // Cases that give platforms.json content place nothing odd at that path, so this write
        // never meets a folder or a pipe.
        if (c.local_file) write_file(app / "platforms.json", *c.local_file);

        std::optional<PlatformManifest> got;
        // Reading a folder or a pipe must end without an exception. Every fetch here has only the
        // refused address, so the result comes from the folders alone.
        const auto fetch = [&] { EXPECT_NO_THROW(got = fetch_manifest(sources({kRefused}))); };
        if (pipe) {
            // When a pipe is placed, the fetch runs through pipe->returns, which must report true.
            EXPECT_TRUE(pipe->returns(fetch));
        } else {
            fetch();
        }
        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, manifest_of(*c.expected));
        } else {
            EXPECT_FALSE(got);
        }
    }
}

// The cache reaches the disk before it takes its name, so that a power cut
// never leaves an empty one; when that flush fails the previous cache stays.
TEST_F(ManifestFetchTest, ACacheThatCannotBeFlushedLeavesThePreviousOne) {
    empty_folders();
    const std::string before = R"({"platforms":{"old":{}}})";
    write_file(data / "manifest-cache.json", before);
    // Routed at MANIFEST_PATH itself, because the address used below is the bare server URL.
    server.route(MANIFEST_PATH, Reply::text(200, R"({"platforms":{"new":{}}})"));
    std::optional<PlatformManifest> got;
    // The fsync fault is set on a fresh thread, so it covers only this fetch. If the fault cannot
    // be set, the thread returns, got stays empty and the assertion below fails. The join comes
    // before any check.
    std::thread([&] {
        if (!test::fail_syscall_on_this_thread(SYS_fsync, EIO)) return;
        got = fetch_manifest(sources({server.url("")}));
    }).join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, manifest_of(R"({"platforms":{"new":{}}})"));
    // The new manifest is still returned. The failed flush leaves the old cache bytes in place
    // and, by the count below, no temporary file.
    EXPECT_EQ(read_file(data / "manifest-cache.json"), before);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++files;
    EXPECT_EQ(files, 1u);

    // Without the fault the same answer replaces it.
    ASSERT_TRUE(fetch_manifest(sources({server.url("")})));
    EXPECT_EQ(read_file(data / "manifest-cache.json"),
              write_platform_manifest(manifest_of(R"({"platforms":{"new":{}}})")));
}

// Each failing first address ends in its own way and the fetch moves on: the
// manifest is the second address's. The slow answers would be accepted if
// they arrived, so a limit that did not end them shows as the wrong manifest;
// stop() cuts their long delays short afterwards.
TEST_F(ManifestFetchTest, TransportFailuresMoveOnToTheNextAddress) {
    const std::string good = R"({"platforms":{"ok":{}}})";
    // A second server speaking TLS, with a certificate the client does not accept.
    HttpTestServer tls({.tls = true});
    tls.start();
    tls.route(std::string(MANIFEST_PATH), Reply::text(200, R"({"platforms":{"tls":{}}})"));
    Reply slow_body = Reply::text(200, R"({"platforms":{"slow":{}}})");
    // The head comes at once and the body sixty seconds later, far past the two-second body limit.
    slow_body.body_delay = 60s;
    server.route(target("slow"), slow_body);
    // The same reply, with the delay moved before the head instead.
    Reply slow_head = slow_body;
    slow_head.body_delay = 0ms;
    slow_head.head_delay = 60s;
    server.route(target("late"), slow_head);
    server.route(target("good"), Reply::text(200, good));

    struct Case {
        const char* name;
        std::string first;
        std::vector<std::string> asked;  // the targets this server saw, in order
    };
    // Cases that fail before any request leave only the good address's target on this server. The
    // two slow cases show their own target first.
    const Case cases[] = {
        {"untrusted certificate", tls.url(""), {target("good")}},
        {"refused connection", kRefused, {target("good")}},
        {"body slower than its limit after a quick head", base("slow"), {target("slow"), target("good")}},
        {"head slower than its limit", base("late"), {target("late"), target("good")}},
        {"not an http address", "file://" + (dir.path() / "x").string(), {target("good")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        auto s = sources({c.first, base("good")});
        auto got = fetch_manifest(s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, manifest_of(good));
        std::vector<std::string> asked;
        for (const auto& r : server.requests()) asked.push_back(r.target);
        EXPECT_EQ(asked, c.asked);
    }
    EXPECT_EQ(tls.request_count(), 0u);  // the handshake failed before any request
    tls.stop();
}

TEST_F(ManifestFetchTest, NoDataFolderNeitherWritesNorReadsTheCache) {
    server.route(target("a"), Reply::text(200, R"({"platforms":{"p1":{}}})"));
    auto s = sources({base("a")});
    // The data folder cannot be found. The live answer is still returned, but no cache is written.
    s.data_dir = [] { return std::optional<fs::path>(); };
    ASSERT_TRUE(fetch_manifest(s));

    // With only the refused address and no cache to read, no manifest results.
    s.base_urls = {kRefused};
    EXPECT_FALSE(fetch_manifest(s));
}

TEST(VendorApi, DefaultAddressesShareOneHost) {
    const auto bases = vendor_api_base_urls();
    ASSERT_EQ(bases.size(), 3u);
    const std::string host = bases[0].substr(std::string("https://").size());
    EXPECT_EQ(bases[0], "https://" + host);
    EXPECT_EQ(bases[1], "http://" + host);
    EXPECT_EQ(bases[2], "http://127.0.0.1");
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('/'), std::string::npos);
}

}  // namespace
}  // namespace launcher
