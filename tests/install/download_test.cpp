/*
 * Tests the resumable download layer: download_with_resume for one address, download_from_urls
 * over a list of addresses with progress events, the launcher-update job, and the payload and
 * percent helpers. A download writes into "<dest>.part" beside the destination and gives it the
 * destination's name when complete, so most cases seed or inspect that part file and the Range
 * headers the local server recorded. The helpers here build a deterministic payload, read files
 * while telling absent from empty, hash with OpenSSL, and make the close of one descriptor fail on
 * one thread. Short timeouts keep stalled or dropped transfers from slowing the suite.
 */
#include "install/download.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "http_test_server.hpp"
#include "syscall_fault.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;
namespace fs = std::filesystem;

// Returns size bytes from a xorshift sequence with a fixed seed, so every run serves the same
// payload while neighbouring bytes differ.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Gives nullopt when the file cannot be opened, so cases can expect a file to be absent rather
// than empty.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Lower-case hex of the SHA-256 of data, two characters per byte from the high and low nibble;
// EVP_Digest sets len to the 32 digest bytes.
std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Makes every close() of the descriptor open on `file` fail with `error` on
// the calling thread, the way a network file system reports a write that
// failed only when the file is closed; the descriptor stays open.
bool fail_closes_of(const fs::path& file, int error) {
    std::optional<std::uint32_t> fd;
    std::error_code ec;
    // Compares against the canonical path because the /proc/self/fd links name the resolved file;
    // a missing file ends here with false.
    const fs::path wanted = fs::canonical(file, ec);
    if (ec) return false;
    // Scans the process's open descriptors; if several point at the file, the one listed last is
    // used.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) == wanted && !link_error) {
            fd = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
        }
    }
    // Answers false when no descriptor was found or the fault could not be installed, so the
    // caller can tell the case was not arranged.
    return fd && test::fail_syscall_on_this_thread(SYS_close, error, *fd);
}

// Takes the download client's own options and shortens the connect, header and read timeouts to
// two seconds, so failing cases end quickly.
HttpClientOptions quick_options() {
    HttpClientOptions o = download_client_options();
    o.connect_timeout = 2s;
    o.head_timeout = 2s;
    o.read_timeout = 2s;
    return o;
}

struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    void TearDown() override { server.stop(); }

    // Records events without a lock; every test here that uses the recorder calls the download
    // functions on the test's own thread.
    Emitter recorder() {
        return [this](const std::string& name, const std::string& payload) {
            events.push_back({name, payload});
        };
    }
    // Returns the Range header of each recorded request in order, with nullopt where a request had
    // none.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) out.push_back(r.header("Range"));
        return out;
    }

    test::ScopedProxyEnv env;
    test::TempDir dir;
    HttpTestServer server;
    std::vector<Event> events;
    // 300000 bytes, enough for many progress steps and for resume offsets well inside the file.
    const std::string payload = pattern(300'000);
    fs::path dest = dir.path() / "temp" / "alpha.zip";
    fs::path part = dir.path() / "temp" / "alpha.zip.part";
};

// One address, the part file as the case leaves it, the answer of the server.
TEST_F(DownloadTest, ResumeAndStatusCases) {
    // Builds a 200 reply of the payload that honours Range, then applies change to alter it for
    // one case.
    auto reply = [&](auto change) {
        Reply r = Reply::text(200, payload);
        r.honour_range = true;
        change(r);
        return r;
    };
    auto keep = [](Reply&) {};
    // A 416 as it is, with this Content-Range when given.
    auto unsatisfiable = [&](std::optional<std::string> content_range) {
        return reply([&](Reply& r) {
            r.status = 416;
            r.honour_range = false;
            if (content_range) r.headers = {{"Content-Range", *content_range}};
        });
    };
    // A part file of the first 123456 bytes, so a resume asks for "bytes=123456-".
    const std::string head = payload.substr(0, 123'456);
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> part_before;
        Reply reply;
        std::optional<std::string> error;  // nullopt: success
        std::vector<std::optional<std::string>> ranges;
        std::optional<std::string> dest_after;
        std::optional<std::string> part_after;
    };
    // The resume offset is the part file's size, e.g. "stale!!" has 7 bytes and asks from 7. When
    // that is answered with a full 200, a second request without Range starts afresh. A 416 is
    // accepted only when it names exactly the part file's size.
    const Case cases[] = {
        {"fresh", none, reply(keep), none, {none}, payload, none},
        {"fresh without length", none, reply([](Reply& r) { r.content_length = false; }), none, {none},
         payload, none},
        {"resume 206", head, reply(keep), none, {"bytes=123456-"}, payload, none},
        {"resume answered 200 starts afresh", std::string("stale!!"),
         reply([](Reply& r) { r.honour_range = false; }), none, {"bytes=7-", none}, payload, none},
        // A run that ended between the last byte and the rename: the 416
        // names the part file's own size, so the part file is the file.
        {"complete part answered 416 with its size", payload, reply(keep), none, {"bytes=300000-"}, payload,
         none},
        {"416 naming the size with the unit in capitals", payload, unsatisfiable("BYTES */300000"), none,
         {"bytes=300000-"}, payload, none},
        // Any other 416: the part file can never be resumed, so it goes.
        {"part longer than the file answered 416", payload + "tail", reply(keep),
         "下载失败: HTTP 416 Range Not Satisfiable", {"bytes=300004-"}, none, none},
        {"416 naming another size", payload, unsatisfiable("bytes */300001"),
         "下载失败: HTTP 416 Range Not Satisfiable", {"bytes=300000-"}, none, none},
        {"416 without Content-Range", head, unsatisfiable(none),
         "下载失败: HTTP 416 Range Not Satisfiable", {"bytes=123456-"}, none, none},
        {"416 with a satisfied range's form", payload, unsatisfiable("bytes 0-299999/300000"),
         "下载失败: HTTP 416 Range Not Satisfiable", {"bytes=300000-"}, none, none},
        {"empty part counts as absent", std::string(), reply(keep), none, {none}, payload, none},
        {"fresh 404 creates nothing", none, reply([](Reply& r) { r.status = 404; }),
         "下载失败: HTTP 404 Not Found", {none}, none, none},
        {"resume 503 keeps the part", head,
         reply([](Reply& r) {
             r.status = 503;
             r.honour_range = false;
         }),
         "下载失败: HTTP 503 Service Unavailable", {"bytes=123456-"}, none, head},
        {"unknown status", none, reply([](Reply& r) { r.status = 599; }),
         "下载失败: HTTP 599 <unknown status code>", {none}, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no temp folder, so the download must create it and nothing carries
        // over from the previous case.
        fs::remove_all(dest.parent_path());
        if (c.part_before) {
            fs::create_directories(dest.parent_path());
            write_file(part, *c.part_before);
        }
        server.clear_requests();
        server.route("/file", c.reply);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        auto result = download_with_resume(
            server.url("/file"), dest, [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); },
            quick_options());
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(read_file(dest), c.dest_after);
        EXPECT_EQ(read_file(part), c.part_after);
        // Totals are those of the whole file even on resume, not of the bytes still to come.
        for (const auto& [done, total] : seen) EXPECT_EQ(total, payload.size());
    }
}

// A 206 is taken to continue the part file where it ends: its body is
// appended there whatever start its Content-Range names. A wrong start makes
// a file whose digest the package check then refuses.
TEST_F(DownloadTest, A206IsAppendedAtTheResumeOffsetWhateverItsContentRangeSays) {
    const std::string head = payload.substr(0, 123'456);
    struct Case {
        const char* name;
        std::string content_range;
        std::string body;
    };
    // The part holds 123456 bytes and each 206 body is appended to it; the full payload after it
    // gives 423456 bytes and a total of that size.
    const Case cases[] = {
        {"starts earlier than asked", "bytes 0-299999/300000", payload},
        {"starts later than asked", "bytes 200000-299999/300000", payload.substr(200'000)},
        {"starts where asked", "bytes 123456-299999/300000", payload.substr(123'456)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dest.parent_path());
        fs::remove(dest);
        write_file(part, head);
        server.clear_requests();
        Reply reply = Reply::text(206, c.body);
        reply.headers = {{"Content-Range", c.content_range}};
        server.route("/file", reply);
        std::vector<std::uint64_t> totals;
        auto result = download_with_resume(
            server.url("/file"), dest, [&](std::uint64_t, std::uint64_t total) { totals.push_back(total); },
            quick_options());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=123456-"}));
        EXPECT_EQ(read_file(dest), head + c.body);
        EXPECT_FALSE(fs::exists(part));
        ASSERT_FALSE(totals.empty());
        // Totals follow the bytes actually written, head plus body, not the size named in
        // Content-Range.
        for (std::uint64_t total : totals) EXPECT_EQ(total, head.size() + c.body.size());
    }
}

TEST_F(DownloadTest, ProgressOncePerPercentWithTotalsOfTheWholeFile) {
    Reply r = Reply::text(200, payload);
    r.honour_range = true;
    server.route("/file", r);
    fs::create_directories(dest.parent_path());
    // Resumes from 200000 bytes, so progress starts above that. Each call reports a higher whole
    // percent than the one before, and the last reports the full 300000 at 100.
    const std::size_t have = 200'000;
    write_file(part, payload.substr(0, have));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto result = download_with_resume(
        server.url("/file"), dest, [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); },
        quick_options());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_FALSE(seen.empty());
    std::uint32_t last = 0;
    for (const auto& [done, total] : seen) {
        EXPECT_EQ(total, payload.size());
        EXPECT_GT(done, have);
        const auto percent = progress_percent(done, total);
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(seen.back().first, payload.size());
    EXPECT_EQ(last, 100u);
}

TEST_F(DownloadTest, EventsOfAListAndOfTheLauncherUpdate) {
    Reply sized = Reply::text(200, payload);
    Reply unsized = sized;
    unsized.content_length = false;
    server.route("/sized", sized);
    server.route("/unsized", unsized);

    // A sized download sends at most one event per percent plus a final one. The percents of all
    // but the last rise strictly to 100, and the last event repeats 100.
    ASSERT_TRUE(download_from_urls({server.url("/sized")}, dest, "alpha", recorder(), quick_options()).ok());
    ASSERT_GE(events.size(), 2u);
    EXPECT_LE(events.size(), 101u);
    int last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "download-progress");
        const std::string prefix = "{\"key\":\"alpha\",\"percent\":";
        ASSERT_EQ(events[i].payload.rfind(prefix, 0), 0u) << events[i].payload;
        int percent = std::stoi(events[i].payload.substr(prefix.size()));
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(events.back(), (Event{"download-progress", "{\"key\":\"alpha\",\"percent\":100}"}));

    events.clear();
    fs::remove(dest);
    // Without Content-Length no percent can be computed, so only the final 100-percent event is
    // sent.
    ASSERT_TRUE(download_from_urls({server.url("/unsized")}, dest, "alpha", recorder(), quick_options()).ok());
    EXPECT_EQ(events, (std::vector<Event>{{"download-progress", "{\"key\":\"alpha\",\"percent\":100}"}}));
    EXPECT_EQ(read_file(dest), payload);

    events.clear();
    const fs::path update = dir.path() / "temp_update" / "launcher_update.zip";
    // The launcher update sends update-progress events, and none at all when the length is
    // unknown.
    ASSERT_TRUE(download_launcher_update_job(recorder(), server.url("/unsized"), update, quick_options()).ok());
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(download_launcher_update_job(recorder(), server.url("/sized"), update, quick_options()).ok());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Event{"update-progress", "{\"percent\":100}"}));
    EXPECT_EQ(read_file(update), payload);
}

TEST_F(DownloadTest, AddressListOrderAndErrors) {
    server.route("/missing", Reply::text(404, "no"));
    server.route("/gone", Reply::text(410, "no"));
    server.route("/file", Reply::text(200, payload));
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::optional<std::string> error;
        std::size_t requests;
    };
    // Addresses are tried in order until one succeeds. Blank entries are skipped without a request
    // and the last failure's text is returned; a list with no usable address gives its own text
    // and sends no request.
    const Case cases[] = {
        {"404 then success", {server.url("/missing"), server.url("/file")}, std::nullopt, 2},
        {"all failing gives the last text", {server.url("/missing"), "  ", server.url("/gone")},
         "下载失败: HTTP 410 Gone", 2},
        {"only blank addresses", {"", " \t", "\xE3\x80\x80"}, "没有可用的下载地址", 0},
        {"empty list", {}, "没有可用的下载地址", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest.parent_path());
        server.clear_requests();
        events.clear();
        auto result = download_from_urls(c.urls, dest, "alpha", recorder(), quick_options());
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
            // A failed list emits no progress event.
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(read_file(dest), payload);
        }
        EXPECT_EQ(server.request_count(), c.requests);
    }
}

TEST_F(DownloadTest, DroppedConnectionIsResumedByTheNextCall) {
    int calls = 0;
    // Every request gets this handler; only the first reply is cut after 100000 bytes, so the
    // second address resumes from there.
    server.set_handler([&](const RecordedRequest&) {
        Reply r = Reply::text(200, payload);
        r.honour_range = true;
        if (++calls == 1) r.drop_after = 100'000;
        return r;
    });
    auto first = download_from_urls({server.url("/a"), server.url("/b")}, dest, "alpha", recorder(),
                                    quick_options());
    ASSERT_TRUE(first.ok()) << first.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request had no Range, the second asked for the rest, and the joined file hashes
    // like the payload.
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(sha256_hex(read_file(dest).value_or("")), sha256_hex(payload));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadTest, FailuresKeepThePartFileAndUseTheirOwnTexts) {
    Reply dropped = Reply::text(200, payload);
    // A body cut after 50000 bytes gives a transport error rather than an HTTP status text, and
    // the received bytes stay in the part file.
    dropped.drop_after = 50'000;
    server.route("/drop", dropped);
    Reply stalled = Reply::text(200, payload);
    stalled.stall_after = 70'000;
    stalled.stall_for = 5s;
    server.route("/stall", stalled);

    auto options = quick_options();
    // 300 ms is far shorter than the 5-second stall, so the read times out after 70000 bytes.
    options.read_timeout = 300ms;
    auto drop = download_with_resume(server.url("/drop"), dest, nullptr, options);
    ASSERT_FALSE(drop.ok());
    EXPECT_EQ(drop.error().rfind("下载失败", 0), std::string::npos) << drop.error();
    EXPECT_EQ(read_file(part), payload.substr(0, 50'000));

    fs::remove(part);
    auto stall = download_with_resume(server.url("/stall"), dest, nullptr, options);
    ASSERT_FALSE(stall.ok());
    EXPECT_NE(stall.error().find("timed out"), std::string::npos) << stall.error();
    EXPECT_EQ(read_file(part), payload.substr(0, 70'000));
    EXPECT_FALSE(fs::exists(dest));

    // The finished file cannot take the destination's name: a folder is there.
    fs::remove(part);
    // A folder at dest makes the final rename fail; the complete part file stays for a later
    // attempt.
    fs::create_directories(dest / "occupied");
    server.route("/file", Reply::text(200, payload));
    auto rename = download_with_resume(server.url("/file"), dest, nullptr, options);
    ASSERT_FALSE(rename.ok());
    EXPECT_EQ(rename.error().rfind("保存文件失败: ", 0), 0u) << rename.error();
    EXPECT_EQ(read_file(part), payload);

    // The destination's folder cannot be made: a file stands in the way.
    const fs::path blocked = dir.path() / "blocker" / "x.zip";
    // A plain file named blocker stands where the destination's parent folder would have to be
    // created.
    write_file(dir.path() / "blocker", "file");
    auto folder = download_with_resume(server.url("/file"), blocked, nullptr, options);
    ASSERT_FALSE(folder.ok());
    // That error comes from the file system, so its text does not contain the download-failure
    // prefix.
    EXPECT_EQ(folder.error().find("下载失败"), std::string::npos) << folder.error();
}

// The system reports the failure only when the finished part file is closed
// (a full disk on a network file system): that is a failure to save the
// file, like a failed rename, and the destination is not made.
TEST_F(DownloadTest, AFailingCloseOfTheFinishedFileIsASaveFailure) {
    server.route("/file", Reply::text(200, payload));
    bool armed = false;
    std::optional<Result<void>> result;
    // The filter stays with the thread that downloads; it ends here.
    std::thread([&] {
        result = download_with_resume(
            server.url("/file"), dest,
            [&](std::uint64_t done, std::uint64_t total) {
                // When the last byte is reported the part file is still open, so its descriptor
                // can be found and the fault armed once.
                if (done == total && !armed) armed = fail_closes_of(part, ENOSPC);
            },
            quick_options());
    }).join();
    ASSERT_TRUE(armed) << "no close failure could be arranged";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    // The error is the save prefix followed by the system's message for ENOSPC; the part file
    // keeps every byte and no destination is made.
    EXPECT_EQ(result->error(), "保存文件失败: No space left on device");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(read_file(part), payload);
}

TEST_F(DownloadTest, RedirectLimitAndForeignProtocols) {
    // /hop/N redirects to /hop/N-1 until /hop/0 serves the payload; any other target redirects to
    // a file: URL of a local file.
    server.set_handler([&](const RecordedRequest& r) {
        if (r.target.rfind("/hop/", 0) == 0) {
            int n = std::stoi(r.target.substr(5));
            if (n == 0) return Reply::text(200, payload);
            return Reply::redirect(server.url("/hop/" + std::to_string(n - 1)), 301);
        }
        return Reply::redirect("file://" + (dir.path() / "secret").string());
    });
    write_file(dir.path() / "secret", "local file");
    struct Case {
        std::string url;
        bool ok;
        std::size_t requests;
    };
    // Ten redirects are followed, eleven requests in all, and an eleventh redirect fails. A
    // redirect to file: fails after one request, and a file: address is not requested at all.
    const Case cases[] = {
        {server.url("/hop/10"), true, 11},
        {server.url("/hop/11"), false, 11},
        {server.url("/to-file"), false, 1},
        {"file://" + (dir.path() / "secret").string(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove_all(dest.parent_path());
        server.clear_requests();
        auto result = download_with_resume(c.url, dest, nullptr, quick_options());
        EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error());
        if (!c.ok) {
            // Refusals carry the download-failure prefix and leave neither the destination nor the
            // part file.
            EXPECT_EQ(result.error().rfind("下载失败: ", 0), 0u) << result.error();
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_FALSE(fs::exists(part));
        } else {
            EXPECT_EQ(read_file(dest), payload);
        }
        EXPECT_EQ(server.request_count(), c.requests);
    }
}

TEST(DownloadPayloads, ByteExactForms) {
    struct Case {
        DownloadProgressPayload payload;
        const char* json;
    };
    // Absent fields are left out of the JSON, present ones appear in the order key, percent,
    // status, text, and a quote in the key is escaped.
    const Case cases[] = {
        {{"alpha", 42u, std::nullopt, std::nullopt}, R"({"key":"alpha","percent":42})"},
        {{"alpha", std::nullopt, "verifying", "校验中..."},
         R"({"key":"alpha","status":"verifying","text":"校验中..."})"},
        {{"alpha", 100u, "completed", std::nullopt}, R"({"key":"alpha","percent":100,"status":"completed"})"},
        {{"a\"b", 0u, std::nullopt, std::nullopt}, R"({"key":"a\"b","percent":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_download_progress_payload(c.payload), c.json);
    EXPECT_EQ(write_update_progress_payload(7), R"({"percent":7})");

    struct PercentCase {
        std::uint64_t done, total;
        std::uint32_t percent;
    };
    // A zero total gives 0, percents are truncated so 1 of 3 is 33, and totals near 2^41 still
    // give 50 without overflow.
    const PercentCase percents[] = {{0, 0, 0}, {5, 0, 0}, {1, 3, 33}, {99, 100, 99}, {100, 100, 100},
                                    {1ull << 40, 1ull << 41, 50}};
    for (const auto& c : percents) EXPECT_EQ(progress_percent(c.done, c.total), c.percent);
}

}  // namespace
}  // namespace launcher
