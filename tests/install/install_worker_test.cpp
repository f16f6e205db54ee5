/*
 * Drives install_platform_package end to end against a local HTTP test server and checks what each
 * run leaves behind. The checks cover the folders under a temporary launcher base, the events sent
 * to the job's window callback, and the version recorded for key alpha. The fixture builds each
 * InstallJob through job_for, which also registers the body on the server and derives a matching
 * digest and signature, so a run passes verification unless a case overrides a field. Failure
 * cases pass an InstallFileOps whose rename refuses chosen paths, to reach the back-up and swap
 * errors.
 */
#include "install/install_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/installed.hpp"
#include "env_guard.hpp"
#include "http_test_server.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;
using test::make_zip;
using test::read_file;
using test::Reply;
using test::tree_of;
using test::write_file;

using Tree = std::vector<std::pair<std::string, std::string>>;

// Client content that is not a zip archive; it is installed as the single file alpha.exe when
// neither the address nor the content makes it an archive.
const std::string kExe = "MZ\x90\x00 new client executable";
const std::string kOldExe = "MZ old client executable";

// The platform's own wording for an errno value, as std::error_code formats it; expected errors
// from injected rename failures end with this text.
std::string system_text(int errnum) { return std::generic_category().message(errnum); }

class InstallWorkerTest : public ::testing::Test {
protected:
    // APPDATA is redirected into the temporary folder; RecordingFailureEndsTheRunAfterTheSwap
    // shows that writing the install record depends on it, so records land beneath dir.
    void SetUp() override {
        appdata_.set("APPDATA", (dir / "appdata").string());
        server.start();
    }
    void TearDown() override { server.stop(); }

    // Serves `body` at `target` (path and query) with range support.
    void serve(const std::string& target, const std::string& body) {
        // honour_range lets the server answer Range requests, which the resume tests need: a Range
        // starting at or past the body's end is answered 416.
        Reply reply = Reply::text(200, body);
        reply.honour_range = true;
        server.route(target, reply);
    }

    InstallJob job_for(const std::string& target, const std::string& body) {
        serve(target, body);
        InstallJob job;
        // Records every event the worker sends; the lock pairs with the one in payloads().
        job.window = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(event, payload);
        };
        job.key = "alpha";
        job.remote_version = "2.0.0";
        job.exe_name = "alpha.exe";
        job.primary_url = server.url(target);
        // Only the primary address is offered; FailedDownloadChangesNothing replaces this list
        // with a route that answers 404.
        job.download_urls = {job.primary_url};
        // Digest and signature come from the exact served body, so the job passes verification
        // unless a test replaces expected_sha256 or signature_base64.
        job.expected_sha256 = test::sha256_hex(body);
        job.signature_base64 = test::package_signature(body);
        job.package_path = package;
        job.staging_dir = staging;
        job.install_dir = install;
        job.backup_dir = backup;
        job.base_dir = base;
        return job;
    }

    // Simulates an earlier install with an extra file not in any package, so tests can tell
    // whether the whole old folder was kept, moved to backup or left alone.
    void install_old_version() {
        write_file(install / "alpha.exe", kOldExe);
        write_file(install / "config" / "settings.ini", "old settings");
    }

    // Returns payloads in arrival order and fails the test if any event other than
    // download-progress was sent, since percentages, statuses and completion all travel under that
    // one name.
    std::vector<std::string> payloads() {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : events) {
            EXPECT_EQ(event, "download-progress");
            out.push_back(payload);
        }
        return out;
    }

    // An empty string means no version is recorded for alpha, which is how failed runs are checked
    // to have recorded nothing.
    std::string recorded_version() {
        auto versions = load_installed_versions(base);
        auto it = versions.find("alpha");
        return it == versions.end() ? "" : it->second;
    }

    // The resumable download goes to the package path plus .part, e.g. temp/alpha.zip.part.
    fs::path part() const { return fs::path(package.string() + ".part"); }

    // All paths sit under one temporary folder; staging and backup are siblings of install under
    // platforms.
    test::TempDir dir;
    fs::path base = dir / "launcher";
    fs::path package = base / "temp" / "alpha.zip";
    fs::path staging = base / "platforms" / ".tmp-alpha";
    fs::path install = base / "platforms" / "alpha";
    fs::path backup = base / "platforms" / ".bak-alpha";
    HttpTestServer server;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;

private:
    test::ScopedProxyEnv no_proxy_;
    test::EnvGuard appdata_;
};

// Payloads closing a successful run, in this order: downloaded at 100, verifying, installing,
// completed. Failure tests use the last one seen to tell which stage a run reached.
const std::string kVerifying = R"({"key":"alpha","status":"verifying","text":"校验中..."})";
const std::string kInstalling = R"({"key":"alpha","status":"installing","text":"正在安装..."})";
const std::string kCompleted = R"({"key":"alpha","percent":100,"status":"completed"})";
const std::string kDownloaded = R"({"key":"alpha","percent":100})";

// Counts as an archive when the path ends in lowercase .zip, with or without a query, or when the
// query ends in .zip. An uppercase extension, a trailing slash, .zipx or an empty address does
// not.
TEST(ZipAddress, TellsArchivesByTheirEndOrAQuery) {
    struct Case {
        const char* url;
        bool zip;
    };
    const Case cases[] = {
        {"https://cdn.example/alpha.zip", true},
        {"https://cdn.example/alpha.zip?sig=abc", true},
        {"https://cdn.example/get?name=alpha.zip", true},
        {"https://cdn.example/alpha.ZIP", false},
        {"https://cdn.example/alpha.exe", false},
        {"https://cdn.example/alpha.zip/", false},
        {"https://cdn.example/alpha.zipx", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_zip_address(c.url), c.zip);
    }
}

TEST_F(InstallWorkerTest, FirstInstallFromArchive) {
    // Large enough for several progress events.
    const std::string big(300000, 'd');
    // data/ is a directory entry with no content; tree_of lists only regular files, so it is
    // absent from the expected tree.
    const std::string zip = make_zip({{"alpha.exe", kExe}, {"data/", ""}, {"data/big.bin", big}});
    ASSERT_TRUE(install_platform_package(job_for("/packages/alpha.zip", zip)).ok());

    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}, {"data/big.bin", big}}));
    // A first install has no previous folder, so no backup exists, and staging, package and part
    // file are all cleaned up.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(recorded_version(), "2.0.0");

    auto sent = payloads();
    ASSERT_GE(sent.size(), 5u);
    // The last four events are fixed; every event before them must be a download percentage.
    const std::vector<std::string> tail(sent.end() - 4, sent.end());
    EXPECT_EQ(tail, (std::vector<std::string>{kDownloaded, kVerifying, kInstalling, kCompleted}));
    // Before those: whole percentages while downloading, rising.
    int last = 0;
    // Strictly rising values rule out repeated percentages, and since last starts at 0 the first
    // reported percentage must be above 0.
    for (size_t i = 0; i + 4 < sent.size(); ++i) {
        int percent = -1;
        // sscanf must match the exact key-then-percent layout and convert one integer, so a status
        // payload here fails the test.
        ASSERT_EQ(std::sscanf(sent[i].c_str(), R"({"key":"alpha","percent":%d})", &percent), 1) << sent[i];
        EXPECT_GT(percent, last);
        last = percent;
    }
}

TEST_F(InstallWorkerTest, UpdateKeepsThePreviousVersionAsBackUp) {
    install_old_version();
    // A leftover backup must be replaced rather than merged: the expected backup holds only the
    // old install.
    write_file(backup / "stale-from-an-older-update.txt", "stale");
    const std::string zip = make_zip({{"alpha.exe", kExe}});
    ASSERT_TRUE(install_platform_package(job_for("/alpha.zip", zip)).ok());

    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}}));
    EXPECT_EQ(tree_of(backup), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(recorded_version(), "2.0.0");
    EXPECT_EQ(payloads().back(), kCompleted);
}

// The address decides first; only an address that does not name an archive
// leaves the decision to the file's first two bytes.
TEST_F(InstallWorkerTest, PackageKindByAddressThenByContent) {
    // The executable sits in a subfolder, so an extracted install differs visibly from a
    // single-file install.
    const std::string zip = make_zip({{"bin/alpha.exe", kExe}});
    const Tree extracted{{"bin/alpha.exe", kExe}};
    const Tree single{{"alpha.exe", kExe}};
    struct Case {
        const char* target;
        std::string body;
        std::optional<Tree> installed;  // nothing: the run fails with the extraction text
    };
    // For example, /alpha.zip with kExe is an archive by address and fails to extract. /alpha.ZIP
    // is not an archive address, so the content decides: zip content is extracted and kExe is
    // installed as alpha.exe.
    const Case cases[] = {
        {"/alpha.zip", kExe, std::nullopt},
        {"/alpha.zip?token=abc", kExe, std::nullopt},
        {"/alpha.zip", zip, extracted},
        {"/alpha.ZIP", zip, extracted},
        {"/alpha.ZIP", kExe, single},
        {"/alpha.exe", zip, extracted},
        {"/alpha.exe", kExe, single},
        {"/download?id=7", kExe, single},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case starts from an empty base and event list, because failing cases leave the
        // package and staging behind.
        fs::remove_all(base);
        events.clear();
        auto result = install_platform_package(job_for(c.target, c.body));
        if (c.installed) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(tree_of(install), *c.installed);
            EXPECT_FALSE(fs::exists(package));
            EXPECT_EQ(payloads().back(), kCompleted);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().rfind("解压失败: invalid Zip archive: ", 0), 0u) << result.error();
            EXPECT_FALSE(fs::exists(install));
            EXPECT_TRUE(fs::exists(package));  // kept for a look; replaced by the next download
            // A failed extraction leaves the staging folder in place and installs nothing.
            EXPECT_TRUE(fs::is_directory(staging));
            EXPECT_EQ(payloads().back(), kInstalling);
        }
    }
}

TEST_F(InstallWorkerTest, SingleExecutableWithoutANameIsNotInstalled) {
    install_old_version();
    InstallJob job = job_for("/alpha.exe", kExe);
    // With no exe name, placing the single executable fails. Any of three system messages is
    // accepted, and no prefix of ours may surround it.
    job.exe_name.clear();
    auto result = install_platform_package(std::move(job));
    ASSERT_FALSE(result.ok());
    // The system's own wording alone, no text of ours around it.
    EXPECT_TRUE(result.error() == system_text(EISDIR) || result.error() == system_text(ENOTDIR) ||
                result.error() == system_text(EEXIST))
        << result.error();
    // The old install is untouched, the package stays on disk and no version is recorded.
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
    EXPECT_TRUE(fs::exists(package));
    EXPECT_EQ(recorded_version(), "");
}

TEST_F(InstallWorkerTest, RefusedPackageIsDeletedWithItsPartFile) {
    const std::string zip = make_zip({{"alpha.exe", kExe}});
    struct Case {
        const char* name;
        std::optional<std::string> sha256;
        std::optional<std::string> signature;
        std::string text;
    };
    // The digest compares exactly, so a leading blank is a mismatch. A signature over the raw
    // bytes is refused because package_signature signs the hex digest text, not the file.
    const Case cases[] = {
        {"digest of another file", test::sha256_hex("other"), std::nullopt, DIGEST_MISMATCH_TEXT},
        {"digest with a blank", " " + test::sha256_hex(zip), std::nullopt, DIGEST_MISMATCH_TEXT},
        {"no signature", std::nullopt, "", SIGNATURE_REFUSED_TEXT},
        {"blank signature", std::nullopt, "  \n", SIGNATURE_REFUSED_TEXT},
        {"signature over the raw file", std::nullopt, test::base64(test::sign_bytes(zip)), SIGNATURE_REFUSED_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        install_old_version();
        events.clear();
        InstallJob job = job_for("/alpha.zip", zip);
        // std::nullopt keeps job_for's matching value, so each case breaks exactly one check.
        if (c.sha256) job.expected_sha256 = *c.sha256;
        if (c.signature) job.signature_base64 = *c.signature;
        auto result = install_platform_package(std::move(job));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.text);
        // A refused package and its part file are both deleted, so the next run downloads afresh.
        // Staging, backup and install are untouched, and verifying is the last event.
        EXPECT_FALSE(fs::exists(package));
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
        EXPECT_EQ(payloads().back(), kVerifying);
        EXPECT_EQ(recorded_version(), "");
    }
}

TEST_F(InstallWorkerTest, FailedDownloadChangesNothing) {
    install_old_version();
    // The body is registered but never fetched, since download_urls holds only an unregistered
    // route.
    InstallJob job = job_for("/alpha.zip", "unused");
    job.download_urls = {server.url("/missing.zip")};
    auto result = install_platform_package(std::move(job));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "下载失败: HTTP 404 Not Found");
    // No event at all: a failed download sends no progress and creates no package file.
    EXPECT_TRUE(payloads().empty());
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
    EXPECT_FALSE(fs::exists(package));
}

// What a run that ended between the package's last byte and the rename of
// its part file leaves behind: the whole package as the part file. The server
// has nothing left to send and says so with 416 and the package's size.
TEST_F(InstallWorkerTest, PackageLeftWholeAsThePartFileIsCheckedAndInstalled) {
    install_old_version();
    const std::string zip = make_zip({{"alpha.exe", kExe}});
    InstallJob job = job_for("/alpha.zip", zip);
    // The whole package already sits in the part file. The worker asks for bytes from zip.size()
    // onward, e.g. bytes=N- for an N-byte zip, gets 416 with that size, and still verifies and
    // installs.
    write_file(part(), zip);
    ASSERT_TRUE(install_platform_package(std::move(job)).ok());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(zip.size()) + "-");
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}}));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(recorded_version(), "2.0.0");
    // Only the four closing events appear, with no percentages, since no bytes arrived.
    EXPECT_EQ(payloads(), (std::vector<std::string>{kDownloaded, kVerifying, kInstalling, kCompleted}));
}

// A part file that cannot belong to the package (longer than it) is answered
// 416 with another size: that run fails, and the next one starts afresh.
TEST_F(InstallWorkerTest, PartFileLongerThanThePackageIsDroppedForTheNextRun) {
    install_old_version();
    const std::string zip = make_zip({{"alpha.exe", kExe}});
    // Because the part file is longer than the package, the 416 reports a different size, so this
    // run fails and deletes the part file.
    write_file(part(), zip + "bytes of something else");
    auto failed = install_platform_package(job_for("/alpha.zip", zip));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "下载失败: HTTP 416 Range Not Satisfiable");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));

    // The second run must make one request with no Range header, proving the part file was
    // dropped.
    server.clear_requests();
    ASSERT_TRUE(install_platform_package(job_for("/alpha.zip", zip)).ok());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), std::nullopt);
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}}));
}

// On this system a running client does not stop its folder from being
// renamed, so the refusal a busy folder gives elsewhere is injected.
TEST_F(InstallWorkerTest, BackUpThatKeepsFailingLeavesTheInstallAlone) {
    install_old_version();
    // This earlier backup is gone after the failed run, as checked below.
    write_file(backup / "alpha.exe", "previous back-up");
    std::vector<std::chrono::steady_clock::time_point> tries;
    InstallFileOps ops = system_install_file_ops();
    // Wraps the real rename and refuses only moves of the install folder with EBUSY, timestamping
    // each try.
    ops.rename = [&, real = ops.rename](const fs::path& from, const fs::path& to) {
        if (from == install) {
            tries.push_back(std::chrono::steady_clock::now());
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        return real(from, to);
    };
    auto result = install_platform_package(job_for("/alpha.exe", kExe), ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "备份旧版本失败(平台可能仍在运行，请停止后重试): " + system_text(EBUSY));
    // Three tries in all, each at least BACKUP_RETRY_DELAY_MS after the one before.
    ASSERT_EQ(tries.size(), 3u);
    for (size_t i = 1; i < tries.size(); ++i)
        EXPECT_GE(tries[i] - tries[i - 1], std::chrono::milliseconds(BACKUP_RETRY_DELAY_MS));

    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
    // Staging keeps the new version ready while install keeps the old one.
    EXPECT_EQ(tree_of(staging), (Tree{{"alpha.exe", kExe}}));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(package));  // the single executable moved into staging
    EXPECT_EQ(recorded_version(), "");
    EXPECT_EQ(payloads().back(), kInstalling);
}

TEST_F(InstallWorkerTest, BackUpSucceedsOnALaterTry) {
    install_old_version();
    // Two refusals then success fits within the three tries, so the update completes with the old
    // version as backup.
    int refusals = 2;
    InstallFileOps ops = system_install_file_ops();
    ops.rename = [&, real = ops.rename](const fs::path& from, const fs::path& to) {
        if (from == install && refusals-- > 0) return std::make_error_code(std::errc::device_or_resource_busy);
        return real(from, to);
    };
    ASSERT_TRUE(install_platform_package(job_for("/alpha.zip", make_zip({{"alpha.exe", kExe}})), ops).ok());
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}}));
    EXPECT_EQ(tree_of(backup), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
}

TEST_F(InstallWorkerTest, FailedSwapPutsThePreviousVersionBack) {
    struct Case {
        const char* name;
        bool restore_fails;
    };
    // Both cases refuse the staging-to-install rename with EACCES; the second also refuses moving
    // backup back with an I/O error.
    const Case cases[] = {{"back-up moved back", false}, {"moving back fails too", true}};
    const Tree old{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}};
    const std::string zip = make_zip({{"alpha.exe", kExe}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        install_old_version();
        events.clear();
        InstallFileOps ops = system_install_file_ops();
        ops.rename = [&, real = ops.rename](const fs::path& from, const fs::path& to) {
            if (from == staging) return std::make_error_code(std::errc::permission_denied);
            if (from == backup && c.restore_fails) return std::make_error_code(std::errc::io_error);
            return real(from, to);
        };
        auto result = install_platform_package(job_for("/alpha.zip", zip), ops);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "替换平台目录失败: " + system_text(EACCES));
        EXPECT_EQ(tree_of(staging), (Tree{{"alpha.exe", kExe}}));
        // If restoring fails, the old version survives only in backup and install is absent;
        // otherwise it is back in install and backup is gone. Either way the reported error is the
        // swap's.
        if (c.restore_fails) {
            EXPECT_FALSE(fs::exists(install));
            EXPECT_EQ(tree_of(backup), old);
        } else {
            EXPECT_EQ(tree_of(install), old);
            EXPECT_FALSE(fs::exists(backup));
        }
        EXPECT_TRUE(fs::exists(package));
        EXPECT_EQ(recorded_version(), "");
        EXPECT_EQ(payloads().back(), kInstalling);
    }
}

TEST_F(InstallWorkerTest, RecordingFailureEndsTheRunAfterTheSwap) {
    install_old_version();
    // APPDATA pointing at a regular file makes writing the install record fail; this local guard
    // overrides the fixture's setting for this test.
    write_file(dir / "not-a-folder", "x");
    test::EnvGuard appdata;
    appdata.set("APPDATA", (dir / "not-a-folder").string());
    auto result = install_platform_package(job_for("/alpha.zip", make_zip({{"alpha.exe", kExe}})));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("写入安装记录失败", 0), 0u) << result.error();
    // The swap is not undone: the new version is installed and the old one kept as backup, but no
    // completed event is sent.
    EXPECT_EQ(tree_of(install), (Tree{{"alpha.exe", kExe}}));
    EXPECT_EQ(tree_of(backup), (Tree{{"alpha.exe", kOldExe}, {"config/settings.ini", "old settings"}}));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(payloads().back(), kInstalling);
}

}  // namespace
}  // namespace launcher
