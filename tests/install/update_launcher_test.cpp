// The launcher's own update: refusals, what each leaves in "temp_update", the
// started install script, and the end of the launcher afterwards. Updates are
// signed with the test key and served by the loopback test server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "catalog/records.hpp"
#include "core/commands/commands.hpp"
#include "core/log_file.hpp"
#include "desktop.hpp"
#include "env_guard.hpp"
#include "host/host.hpp"
#include "http_test_server.hpp"
#include "os/os.hpp"
#include "syscall_fault.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::make_zip;
using test::read_file;
using test::Reply;
using test::tree_of;
using test::write_file;
using Tree = std::vector<std::pair<std::string, std::string>>;

const char kStartedLine[] = "[info] 自更新安装脚本已启动，启动器即将退出\r\n";

std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// What the host was asked to do with the application, and when, from any thread.
struct EndRequests {
    std::mutex mutex;
    std::vector<int> codes;
    std::chrono::steady_clock::time_point first_at;

    EndApplication handle(bool host_running = true) {
        return [this, host_running](int code) {
            std::lock_guard lock(mutex);
            if (codes.empty()) first_at = std::chrono::steady_clock::now();
            codes.push_back(code);
            return host_running;
        };
    }
    std::vector<int> taken() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::chrono::steady_clock::time_point first_time() {
        std::lock_guard lock(mutex);
        return first_at;
    }
};

// Runs `body` on a thread of its own after `restrict` has put a system-call
// filter on that thread (which can never be taken back), and answers what
// `body` answered. An exception out of `body` is turned into an error text.
Result<std::string> on_restricted_thread(bool (*restrict)(), const std::function<Result<std::string>()>& body) {
    std::optional<Result<std::string>> outcome;
    std::thread([&] {
        if (!restrict()) {
            outcome = Error{"no system-call filter could be installed"};
            return;
        }
        try {
            outcome = body();
        } catch (const std::exception& e) {
            outcome = Error{std::string("threw: ") + e.what()};
        }
    }).join();
    return *outcome;
}

// Files that not even root may delete, for as long as the object lives: the
// immutable attribute of ext4 and most other Linux file systems.
class Undeletable {
public:
    ~Undeletable() {
        for (const fs::path& path : paths_) set(path, false);
    }
    // False where the file system or the user cannot set the attribute.
    bool add(const fs::path& path) {
        if (!set(path, true)) return false;
        paths_.push_back(path);
        return true;
    }

private:
    static bool set(const fs::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    std::vector<fs::path> paths_;
};

// An update script that writes its process id and session id to `marker`.
std::string marking_script(const fs::path& marker) {
    return "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + marker.string() + ".tmp'\n" + "mv '" +
           marker.string() + ".tmp' '" + marker.string() + "'\n";
}

class UpdateLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        appdata_ = std::make_unique<test::EnvGuard>();
        appdata_->set("APPDATA", (dir / "appdata").string());
        init_log();
        base = dir / "launcher";
        state.base_dir = base;
        write_file(base / "tarnvale-launcher", "the running program");
        write_file(base / "platforms" / "alpha" / "alpha.exe", "MZ alpha");
        server.start();
    }
    void TearDown() override {
        gate.open();  // a held reply must not keep the server from stopping
        server.stop();
        appdata_.reset();
        init_log();  // away from this test's folder
    }

    // Serves `body` at `target` and answers the digest and signature the
    // vendor would publish for it.
    struct Published {
        std::string url, sha256, signature;
    };
    Published publish(const std::string& target, const std::string& body) {
        server.route(target, Reply::text(200, body));
        return {server.url(target), test::sha256_hex(body), test::package_signature(body)};
    }

    Result<std::string> update(const std::string& url, const std::string& sha256, const std::string& signature,
                               EndApplication end) {
        return update_launcher(url, sha256, signature, state, window(), std::move(end));
    }

    Emitter window() {
        return [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.push_back(event + " " + payload);
        };
    }

    std::string log_text() { return read_file(dir / "appdata" / "tarnvale-launcher" / "launcher.log"); }

    // Everything in the launcher folder except the update folder.
    Tree outside_update_folder() {
        Tree files;
        for (auto& file : tree_of(base)) {
            if (!file.first.starts_with(std::string(UPDATE_FOLDER) + "/")) files.push_back(file);
        }
        return files;
    }

    test::TempDir dir;
    test::ScopedProxyEnv no_proxy;
    test::HttpTestServer server;
    fs::path base;
    AppState state;
    test::Gate gate;
    std::mutex events_mutex;
    std::vector<std::string> events;

private:
    std::unique_ptr<test::EnvGuard> appdata_;
};

TEST_F(UpdateLauncherTest, RefusalsAndWhatTheyLeaveInTheUpdateFolder) {
    const fs::path folder = base / UPDATE_FOLDER;
    const std::string nested = make_zip({{"sub/", ""},
                                         {"sub/install.sh", "exit 0\n"},
                                         {"../outside.txt", "escaped"},
                                         {"readme.txt", "notes"}});
    const Published good_nested = publish("/nested.zip", nested);
    const Published not_archive = publish("/plain.zip", "not an archive");
    const Published missing = {server.url("/missing.zip"), good_nested.sha256, good_nested.signature};
    const std::string big = random_bytes(100'000);
    Reply dropping = Reply::text(200, big);
    dropping.drop_after = 50'000;
    server.route("/dropped.zip", dropping);
    std::string upper_digest = good_nested.sha256;
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other_signature = test::package_signature("some other update");

    const Tree untouched{{"old.txt", "from an earlier update"}};
    const Tree nested_left{{UPDATE_ARCHIVE, nested}, {"readme.txt", "notes"}, {"sub/install.sh", "exit 0\n"}};
    struct Case {
        const char* name;
        std::string url, sha256, signature;
        std::string text;  // the whole answer, or its beginning when prefix_only
        bool prefix_only;
        Tree left;  // "temp_update" afterwards
        size_t requests;
    };
    const Case cases[] = {
        {"empty sha256 is refused before an ftp address", "ftp://127.0.0.1/update.zip", "", good_nested.signature,
         UPDATE_NO_DIGEST_TEXT, false, untouched, 0},
        {"scheme in capitals", "HTTPS://127.0.0.1/update.zip", good_nested.sha256, good_nested.signature,
         UPDATE_BAD_ADDRESS_TEXT, false, untouched, 0},
        {"scheme without its slashes", "http:127.0.0.1/update.zip", good_nested.sha256, good_nested.signature,
         UPDATE_BAD_ADDRESS_TEXT, false, untouched, 0},
        {"\"http://\" alone passes the address test", "http://", good_nested.sha256, good_nested.signature,
         "下载失败: ", true, {}, 0},
        {"download answered 404", missing.url, missing.sha256, missing.signature, "下载失败: HTTP 404 Not Found",
         false, {}, 1},
        // The body's own read failure; what arrived stays until the next update empties the folder.
        {"connection dropped mid-body", server.url("/dropped.zip"), test::sha256_hex(big),
         test::package_signature(big), "", true,
         Tree{{std::string(UPDATE_ARCHIVE) + ".part", big.substr(0, 50'000)}}, 1},
        {"three blanks as sha256", good_nested.url, "   ", good_nested.signature, UPDATE_DIGEST_MISMATCH_TEXT,
         false, {}, 1},
        {"digest of something else", good_nested.url, test::sha256_hex("x"), good_nested.signature,
         UPDATE_DIGEST_MISMATCH_TEXT, false, {}, 1},
        {"empty signature", good_nested.url, good_nested.sha256, "", UPDATE_SIGNATURE_REFUSED_TEXT, false, {}, 1},
        {"blank signature", good_nested.url, good_nested.sha256, " \t ", UPDATE_SIGNATURE_REFUSED_TEXT, false, {},
         1},
        {"signature of another update", good_nested.url, good_nested.sha256, other_signature,
         UPDATE_SIGNATURE_REFUSED_TEXT, false, {}, 1},
        {"install.sh only in a subfolder, upper-case digest", good_nested.url, upper_digest, good_nested.signature,
         UPDATE_NO_SCRIPT_TEXT, false, nested_left, 1},
        {"signed body that is no archive", not_archive.url, not_archive.sha256, not_archive.signature,
         "解压失败: invalid Zip archive: ", true, Tree{{UPDATE_ARCHIVE, "not an archive"}}, 1},
    };
    const Tree outside = outside_update_folder();
    EndRequests ends;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        write_file(folder / "old.txt", "from an earlier update");
        server.clear_requests();

        auto answer = update(c.url, c.sha256, c.signature, ends.handle());
        ASSERT_FALSE(answer.ok()) << answer.value();
        if (c.prefix_only) {
            EXPECT_EQ(answer.error().rfind(c.text, 0), 0u) << answer.error();
        } else {
            EXPECT_EQ(answer.error(), c.text);
        }
        EXPECT_FALSE(answer.error().empty());
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(tree_of(folder), c.left);
        EXPECT_EQ(server.request_count(), c.requests);
        EXPECT_EQ(outside_update_folder(), outside);
        EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    }
    // No script was started (the line comes right after the start), so
    // nothing will end the launcher.
    EXPECT_EQ(log_text().find(kStartedLine), std::string::npos) << log_text();
    EXPECT_TRUE(ends.taken().empty());
    for (const std::string& event : events) EXPECT_EQ(event.rfind("update-progress {\"percent\":", 0), 0u) << event;
}

TEST_F(UpdateLauncherTest, AnUpdateFolderThatCannotBeMadeGivesTheSystemsTextAlone) {
    const Published good = publish("/update.zip", make_zip({{"install.sh", "exit 0\n"}}));
    // A file where a folder on the way should be.
    write_file(dir / "blocker", "a file");
    base = dir / "blocker" / "launcher";
    state.base_dir = base;
    EndRequests ends;
    auto answer = update(good.url, good.sha256, good.signature, ends.handle());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), os::error_text(ENOTDIR));
    EXPECT_EQ(read_file(dir / "blocker"), "a file");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdateLauncherTest, StartsTheScriptDetachedAnswersOkAndThenEndsTheApplication) {
    const fs::path marker = dir / "script ran";
    const std::string script = marking_script(marker);
    // Big enough for several progress steps of the download.
    const std::string payload = random_bytes(300 * 1024);
    const std::string archive = make_zip({{"install.sh", script}, {"payload/new-launcher", payload}});
    const Published update_at = publish("/update.zip", archive);
    write_file(base / UPDATE_FOLDER / "old.txt", "from an earlier update");
    const Tree outside = outside_update_folder();

    EndRequests ends;
    auto answer = update(update_at.url, update_at.sha256, update_at.signature, ends.handle());
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), R"({"ok":true})");
    EXPECT_NE(log_text().find(kStartedLine), std::string::npos) << log_text();

    // The script ran in a session of its own.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 30s)) << "the script did not run";
    std::istringstream in(read_file(marker));
    long pid = 0, session = 0;
    in >> pid >> session;
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));

    // The end comes later, with exit code 0, and once: the page has time to
    // show that the update is being installed.
    ASSERT_TRUE(eventually([&] { return !ends.taken().empty(); }, 30s)) << "the application was never ended";
    EXPECT_EQ(ends.taken(), std::vector<int>{0});
    EXPECT_GE(ends.first_time() - answered, 400ms);

    // The launcher is on its way out: no second update may empty the folder
    // that the script works from.
    auto again = update(update_at.url, update_at.sha256, update_at.signature, ends.handle());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), UPDATE_BUSY_TEXT);

    // The folder keeps the archive and what it brought; the old content is gone.
    EXPECT_EQ(tree_of(base / UPDATE_FOLDER),
              (Tree{{"install.sh", script}, {UPDATE_ARCHIVE, archive}, {"payload/new-launcher", payload}}));
    EXPECT_EQ(outside_update_folder(), outside);

    // Progress in whole, rising percentages up to 100, never 0.
    std::lock_guard lock(events_mutex);
    ASSERT_GE(events.size(), 3u);
    int last = 0;
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        int percent = -1;
        ASSERT_EQ(std::sscanf(event.c_str(), "update-progress {\"percent\":%d}", &percent), 1);
        EXPECT_EQ(event, "update-progress {\"percent\":" + std::to_string(percent) + "}");
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
}

TEST_F(UpdateLauncherTest, ASecondUpdateWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    const fs::path marker = dir / "script ran";
    const std::string archive = make_zip({{"install.sh", marking_script(marker)}});
    std::atomic<int> asked{0};
    // A slow vendor: the first download is held until the second call has been answered.
    server.set_handler([&](const test::RecordedRequest& request) {
        if (request.target != "/slow.zip") return Reply::text(404, "");
        if (asked++ == 0) gate.wait(30s);
        return Reply::text(200, archive);
    });
    const std::string url = server.url("/slow.zip");
    const std::string sha256 = test::sha256_hex(archive);
    const std::string signature = test::package_signature(archive);

    EndRequests ends;
    auto first = std::async(std::launch::async, [&] { return update(url, sha256, signature, ends.handle()); });
    const test::Gate::OpenOnExit let_go{gate};
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }, 30s));
    auto second = update(url, sha256, signature, ends.handle());
    ASSERT_FALSE(second.ok()) << "a second update ran beside the first";
    EXPECT_EQ(second.error(), UPDATE_BUSY_TEXT);
    EXPECT_EQ(server.request_count(), 1u);

    gate.open();
    auto answer = first.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(eventually([&] { return !ends.taken().empty(); }, 30s)) << "the application was never ended";
    EXPECT_EQ(ends.taken(), std::vector<int>{0});
    const std::string log = log_text();
    EXPECT_EQ(log.find(kStartedLine), log.rfind(kStartedLine)) << log;
    EXPECT_EQ(tree_of(base / UPDATE_FOLDER), (Tree{{"install.sh", marking_script(marker)}, {UPDATE_ARCHIVE, archive}}));
}

TEST_F(UpdateLauncherTest, AScriptThatCannotBeStartedIsRefusedWithTheSystemsText) {
    const std::string archive = make_zip({{"install.sh", "exit 0\n"}});
    const Published update_at = publish("/update.zip", archive);
    EndRequests ends;
    // The system refuses to run the shell, as it would a program it may not execute.
    auto answer = on_restricted_thread([] { return test::fail_syscall_on_this_thread(SYS_execve, EACCES); },
                                       [&] { return update(update_at.url, update_at.sha256, update_at.signature,
                                                           ends.handle()); });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "启动安装脚本失败: " + os::error_text(EACCES));
    EXPECT_EQ(log_text().find(kStartedLine), std::string::npos) << log_text();
    EXPECT_EQ(tree_of(base / UPDATE_FOLDER), (Tree{{"install.sh", "exit 0\n"}, {UPDATE_ARCHIVE, archive}}));

    // The refusal left no update running: the next one goes through.
    ASSERT_TRUE(update(update_at.url, update_at.sha256, update_at.signature, ends.handle()).ok());
    ASSERT_TRUE(eventually([&] { return !ends.taken().empty(); }, 30s)) << "the application was never ended";
    EXPECT_EQ(ends.taken(), std::vector<int>{0});
}

TEST_F(UpdateLauncherTest, WithoutAThreadToEndItTheLauncherStillEndsAfterItsScriptStarted) {
    const fs::path marker = dir / "script ran";
    const Published update_at = publish("/update.zip", make_zip({{"install.sh", marking_script(marker)}}));
    EndRequests ends;
    std::optional<Result<std::string>> answer;
    std::chrono::steady_clock::time_point asked;
    // The calling thread can start no thread, so its download needs an idle
    // blocking thread; when another job took that one first, try again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        (void)run_blocking([] {});
        std::this_thread::sleep_for(20ms);
        asked = std::chrono::steady_clock::now();
        answer = on_restricted_thread(test::fail_thread_starts_but_not_processes_on_this_thread, [&] {
            return update(update_at.url, update_at.sha256, update_at.signature, ends.handle());
        });
        if (answer->ok() || answer->error().rfind(failed_job_text(""), 0) != 0) break;
    }
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(), R"({"ok":true})");
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 30s)) << "the script did not run";
    ASSERT_TRUE(eventually([&] { return !ends.taken().empty(); }, 30s)) << "the application was never ended";
    EXPECT_EQ(ends.taken(), std::vector<int>{0});
    EXPECT_GE(ends.first_time() - asked, UPDATE_EXIT_DELAY_MS);
}

TEST_F(UpdateLauncherTest, AnUpdateFolderThatCannotBeEmptiedIsRefusedAndNoLeftOverScriptRuns) {
    const fs::path folder = base / UPDATE_FOLDER;
    const fs::path marker = dir / "left-over script ran";
    write_file(folder / "locked" / "kept.txt", "from an earlier update");
    write_file(folder / "install.sh", marking_script(marker));
    // Both resist deletion, so the old script stays whichever of the two the
    // folder lists first.
    Undeletable undeletable;
    if (!undeletable.add(folder / "locked") || !undeletable.add(folder / "install.sh")) {
        GTEST_SKIP() << "this file system keeps no immutable attribute";
    }
    // Signed and whole, but without a script of its own.
    const Published update_at = publish("/update.zip", make_zip({{"payload/new-launcher", "new"}}));

    EndRequests ends;
    auto answer = update(update_at.url, update_at.sha256, update_at.signature, ends.handle());
    ASSERT_FALSE(answer.ok()) << "the update ran a script it did not bring";
    EXPECT_EQ(answer.error(), os::error_text(EPERM));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(log_text().find(kStartedLine), std::string::npos) << log_text();
    EXPECT_TRUE(ends.taken().empty());
    EXPECT_FALSE(fs::exists(marker));
}

// The end of the launcher when the host's loop is already gone: the process
// ends by itself with 0, both when the handle says so and with the real host,
// which runs no loop in this test.
TEST(ExitAfterUpdateScript, EndsTheProcessItselfWhenTheHostNoLongerListens) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_after_update_script([](int) { return false; }), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_after_update_script([](int code) { return host::quit(code); }), ::testing::ExitedWithCode(0),
                "");
}

TEST(ExitAfterUpdateScript, LeavesTheEndToARunningHost) {
    EndRequests ends;
    exit_after_update_script(ends.handle(/*host_running=*/true));
    EXPECT_EQ(ends.taken(), std::vector<int>{0});
}

TEST(CheckLauncherUpdate, AFailedCheckAnswersTheRecordThatOffersNoUpdate) {
    UpdateInfo offered;
    offered.has_update = true;
    offered.version = "1.2.0";
    offered.update_type = 1;
    const std::string no_update = write_update_info(UpdateInfo{});
    struct Case {
        const char* name;
        std::function<UpdateInfo()> check;
        std::string answer;
    };
    const Case cases[] = {
        {"the check panics", []() -> UpdateInfo { panic("version check broke"); }, no_update},
        {"the check throws", []() -> UpdateInfo { throw std::runtime_error("no memory"); }, no_update},
        {"the check answers", [offered] { return offered; }, write_update_info(offered)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_launcher_update(c.check), c.answer);
    }
    EXPECT_NE(no_update.find("\"hasUpdate\":false"), std::string::npos) << no_update;
    EXPECT_NE(no_update.find("\"updateType\":3"), std::string::npos) << no_update;
}

}  // namespace
}  // namespace launcher
