// stop_platform against real processes: the started client, reported
// processes, ending by image name, the registry and the back-up folder.
#include <csignal>

#include "core/commands/commands.hpp"
#include "httphost/httphost.hpp"
#include "platform_fixture.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher::test {
namespace {

// Passed as the watch period to each launch_platform call in these tests: a full minute, so the
// launch does not return with a short watch.
constexpr auto QUIET_WATCH = std::chrono::milliseconds(60000);
// The exact body that stop_platform must return in every test here, including the tests where it
// ends nothing at all.
const std::string OK = R"({"ok":true})";

class StopTest : public PlatformTest {
protected:
    // Writes the entry under the registry's own mutex, replacing any entry already under `key`.
    // The caller picks the key, so one process can be reported under several keys.
    void report(const std::string& key, const std::string& platform, int32_t pid) {
        std::lock_guard lock(state_.registry->mutex);
        state_.registry->entries[key] = RunningPlatformEntry{platform, pid, static_cast<int64_t>(unix_now_secs()), {}};
    }
    // The key comes from running_entry_key, so the same platform and pid reported twice land in
    // the same entry.
    void report(const std::string& platform, int32_t pid) { report(running_entry_key(platform, pid), platform, pid); }

    // Sorted, so that comparisons against a literal vector do not depend on the map's iteration
    // order.
    std::vector<std::string> registry_keys() {
        std::lock_guard lock(state_.registry->mutex);
        std::vector<std::string> keys;
        for (const auto& [key, entry] : state_.registry->entries) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // A running process under `name`, started by the test itself.
    uint32_t run_named(const std::string& name, std::map<std::string, std::string> config = {}) {
        // The counter gives each call a folder of its own, so several processes can share the file
        // name `name`. All of them sit under root_/"named", outside any platform's install folder.
        static int n = 0;
        uint32_t pid = start(install_client(root_ / "named" / std::to_string(n++) / name, std::move(config)));
        // Waits for the client's record file, so the process is known to run before the test acts
        // on it.
        wait_record(pid);
        return pid;
    }

    // Reads the child pid from the parent's record. It then waits for the child's own record,
    // which the child writes only once it runs.
    uint32_t child_of(uint32_t pid) {
        auto record = parse_record(read_text(record_file(pid)));
        const auto& child = record["child"];
        EXPECT_TRUE(wait_until([&] { return fs::exists(records_ / ("child-" + child + ".rec")); }));
        return static_cast<uint32_t>(std::stoul(child));
    }

    // Drains the log. Every signal must target a positive pid, because kill with 0 or a negative
    // pid reaches a whole group. No signal may target the test process itself.
    void expect_no_signal_to_self_or_groups() {
        for (const auto& [pid, signal] : SignalLog::take()) {
            EXPECT_GT(pid, 0);
            EXPECT_NE(pid, ::getpid());
        }
    }
};

// The client is known twice, once in the child table from the launch and once in the registry from
// a report. It must still be killed once, and its child goes with its tree. Beta's process and
// registry entry stay.
TEST_F(StopTest, TrackedClientThatAlsoReportedIsEndedOnceWithItsTree) {
    auto helper = install_client(root_ / "helper" / "helper.bin");
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe", {{"child", helper.string()}});
    ASSERT_TRUE(launch_platform("alpha", state_, QUIET_WATCH).ok());
    const uint32_t pid = *platform_pid(*state_.children, "alpha");
    wait_record(pid);
    const uint32_t child = child_of(pid);
    const uint32_t other = run_named("beta.exe");
    report("alpha", static_cast<int32_t>(pid));
    report("beta", static_cast<int32_t>(other));

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }));
    EXPECT_TRUE(process_alive(other));
    // A count of exactly 1 shows that the table entry and the report for the same pid collapse
    // into a single SIGKILL.
    EXPECT_EQ(SignalLog::count(static_cast<int>(pid), SIGKILL), 1);
    EXPECT_FALSE(platform_pid(*state_.children, "alpha"));
    EXPECT_EQ(registry_keys(), std::vector<std::string>{running_entry_key("beta", static_cast<int32_t>(other))});
    expect_no_signal_to_self_or_groups();
}

// With no table entry and no report, the stop searches by the row's program name. Both copies
// under the install folder are ended, including the one in its "bin" subfolder.
TEST_F(StopTest, NothingKnownEndsTheRowsProgramByNameWithItsTree) {
    const std::string name = unique_name("stopimg");
    auto helper = install_client(root_ / "helper" / unique_name("stophelper", ".bin"));
    add_row("alpha", name);
    const uint32_t first = start(install_platform("alpha", name, {{"child", helper.string()}}));
    const uint32_t second = start(install_client(install_dir("alpha") / "bin" / name));
    wait_record(first);
    wait_record(second);
    const uint32_t child = child_of(first);
    // The same name started from outside the platform's folder is somebody else's.
    const uint32_t stranger = run_named(name);
    const uint32_t bystander = run_named(unique_name("stopother"));
    // A back-up folder with a file in it, so the check below shows that the stop removed a
    // non-empty folder.
    write_text(backup_dir("alpha") / "version.txt", "1.0");

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    // These processes were started by the test, so their handles can wait for the exit itself.
    EXPECT_TRUE(handle_of(first)->wait_for(5s));
    EXPECT_TRUE(handle_of(second)->wait_for(5s));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }));
    EXPECT_TRUE(process_alive(stranger));
    EXPECT_TRUE(process_alive(bystander));
    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
    expect_no_signal_to_self_or_groups();
}

// Without a row there is no program name to search for, so no signal is sent. The back-up folder
// is still removed.
TEST_F(StopTest, NothingKnownAndNoRowEndsNothingButStillDropsTheBackup) {
    const uint32_t running = run_named("alpha.exe");
    write_text(backup_dir("alpha") / "version.txt", "1.0");

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    EXPECT_TRUE(SignalLog::take().empty());
    EXPECT_TRUE(process_alive(running));
    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
}

TEST_F(StopTest, DuringAnInstallTheClientIsEndedAndThePlatformsFoldersStay) {
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe");
    ASSERT_TRUE(launch_platform("alpha", state_, QUIET_WATCH).ok());
    const uint32_t pid = *platform_pid(*state_.children, "alpha");
    wait_record(pid);
    // Between an install's two renames the back-up is the platform's only copy.
    write_text(backup_dir("alpha") / "version.txt", "1.0");
    {
        // The claim lives only in this block, so the second stop below runs after `install` is
        // destroyed. During the claim the stop still kills the client and clears its table entry.
        auto install = state_.platform_installs->try_claim("alpha");
        ASSERT_TRUE(install.has_value());

        EXPECT_EQ(stop_platform("alpha", state_), OK);

        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(platform_pid(*state_.children, "alpha"));
        EXPECT_EQ(read_text(backup_dir("alpha") / "version.txt"), "1.0");
        EXPECT_TRUE(fs::exists(install_dir("alpha") / "alpha.exe"));
    }

    // Once the install has ended, a stop drops the copy as before.
    EXPECT_EQ(stop_platform("alpha", state_), OK);
    // After the block the same stop removes the back-up, so its survival above depended only on
    // the claim.
    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
    expect_no_signal_to_self_or_groups();
}

// Reported pids are ended by id. The same-named process outside the install folder shows that
// reports do not also trigger a search by name.
TEST_F(StopTest, ReportedProcessesAreEndedByIdOnceEachAndNotByName) {
    const std::string name = unique_name("stoprow");
    add_row("alpha", name);
    const uint32_t same_name = run_named(name);
    const uint32_t first = run_named(unique_name("stoprep"));
    const uint32_t second = run_named(unique_name("stoprep"));
    report("alpha", static_cast<int32_t>(first));
    report("alpha", static_cast<int32_t>(second));
    // The same process once more, under a key of its own.
    report("stray", "alpha", static_cast<int32_t>(first));

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    EXPECT_TRUE(handle_of(first)->wait_for(5s));
    EXPECT_TRUE(handle_of(second)->wait_for(5s));
    // The first process is reported under two keys, yet it receives one SIGKILL: duplicate pids
    // are ended once.
    EXPECT_EQ(SignalLog::count(static_cast<int>(first), SIGKILL), 1);
    EXPECT_TRUE(process_alive(same_name));
    // The "stray" key is dropped too. Entries are matched by their platform field, not by their
    // key.
    EXPECT_TRUE(registry_keys().empty());
    expect_no_signal_to_self_or_groups();
}

// As kill targets, 0 means the caller's group and -1 every process the caller may signal.
// INT32_MIN has no positive counterpart in int32. None of them is signalled, yet all three entries
// are dropped.
TEST_F(StopTest, ReportsWithoutAUsablePidEndNothing) {
    const std::string name = unique_name("stopzero");
    add_row("alpha", name);
    const uint32_t same_name = run_named(name);
    report("alpha", 0);
    report("alpha", -1);
    report("alpha", INT32_MIN);

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    EXPECT_TRUE(SignalLog::take().empty());
    EXPECT_TRUE(process_alive(same_name));
    EXPECT_TRUE(registry_keys().empty());
}

TEST_F(StopTest, ReportedThreadIdsEndNothing) {
    // Linux signals the whole process of a thread id: the launcher's own
    // thread would freeze the launcher. Recorded only, so a fault cannot.
    SignalLog::forward = false;
    // tid() is the id of a thread inside the test process, and the report below passes it as if it
    // were a pid.
    ParkedThread own_thread;
    add_row("alpha", unique_name("stopthread"));
    report("alpha", static_cast<int32_t>(own_thread.tid()));

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    // The log stays empty even though forwarding is off, so the thread id was rejected before any
    // signal was recorded.
    EXPECT_TRUE(SignalLog::take().empty());
    EXPECT_TRUE(registry_keys().empty());
}

TEST_F(StopTest, ReportedProcessOfAnotherUserIsLeftAlone) {
    // A token holder can report any pid; run as root, the launcher could end anyone's.
    if (::geteuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
    // The foreign process runs as a different user from the test process, which is why this test
    // needs root.
    ForeignProcess foreign(ForeignProcess::Kind::started_program, false);
    ASSERT_GT(foreign.pid(), 0);
    add_row("alpha", "sleep");
    report("alpha", foreign.pid());

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    // The other user's process is neither signalled nor recorded, but its entry is still removed
    // from the registry.
    EXPECT_TRUE(process_alive(static_cast<uint32_t>(foreign.pid())));
    EXPECT_TRUE(SignalLog::take().empty());
    EXPECT_TRUE(registry_keys().empty());
}

TEST_F(StopTest, EmptyIdEndsOnlyReportsWithoutAPlatform) {
    const uint32_t unnamed = run_named(unique_name("stopempty"));
    const uint32_t alpha = run_named(unique_name("stopalpha"));
    report("", static_cast<int32_t>(unnamed));
    report("alpha", static_cast<int32_t>(alpha));
    // This is the back-up path an empty id would map to under the ".bak-" naming that the cases
    // below use.
    fs::create_directories(base_ / "platforms" / ".bak-");

    EXPECT_EQ(stop_platform("", state_), OK);

    EXPECT_TRUE(handle_of(unnamed)->wait_for(5s));
    EXPECT_TRUE(process_alive(alpha));
    // Only the entry with an empty platform is dropped. Alpha's entry and process are untouched.
    EXPECT_EQ(registry_keys(), std::vector<std::string>{running_entry_key("alpha", static_cast<int32_t>(alpha))});
    // An empty id removes no back-up folder.
    EXPECT_TRUE(fs::exists(base_ / "platforms" / ".bak-"));
}

// The first stop clears the table entry. The second stop therefore knows nothing and must search
// by image name in the install folder.
TEST_F(StopTest, SecondStopFallsBackToTheImageName) {
    const std::string name = unique_name("stoptwice");
    add_row("alpha", name);
    install_platform("alpha", name);
    ASSERT_TRUE(launch_platform("alpha", state_, QUIET_WATCH).ok());
    const uint32_t launched = *platform_pid(*state_.children, "alpha");
    EXPECT_EQ(stop_platform("alpha", state_), OK);
    EXPECT_TRUE(process_gone(launched));

    // Started outside the table, e.g. by an earlier run of the launcher.
    const uint32_t outside = start(install_dir("alpha") / name);
    wait_record(outside);
    EXPECT_EQ(stop_platform("alpha", state_), OK);
    EXPECT_TRUE(handle_of(outside)->wait_for(5s));
}

TEST_F(StopTest, BackupFolderIsRemovedOnlyForAPlatformId) {
    struct Case {
        std::string key;
        fs::path backup;
        bool removed;
    };
    // Only "alpha" is a plain id. Path separators, ".." and names starting with "." leave their
    // folder in place, even though each folder exists.
    const Case cases[] = {
        {"alpha", backup_dir("alpha"), true},
        {"a/b", base_ / "platforms" / ".bak-a" / "b", false},
        {"..", base_ / "platforms" / ".bak-..", false},
        {"a:b", base_ / "platforms" / ".bak-a:b", false},
        // Names beginning with "." are the launcher's own, never a platform's.
        {".tmp-k", base_ / "platforms" / ".bak-.tmp-k", false},
        {"...", base_ / "platforms" / ".bak-...", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Creates each folder before the stop, so exists() afterwards must equal !removed.
        write_text(c.backup / "version.txt", "1.0");
        EXPECT_EQ(stop_platform(c.key, state_), OK);
        EXPECT_EQ(fs::exists(c.backup), !c.removed);
    }
}

TEST_F(StopTest, ClientRegisteredWithTheLoopbackServiceIsStoppedAndForgotten) {
    HttpServiceOptions options;
    // An empty port list is handed to start_http_host as is.
    options.ports = {};
    options.port_file_dir = root_ / "portdir";
    fs::create_directories(options.port_file_dir);
    {
        std::lock_guard lock(state_.http_host_mutex);
        state_.http_host = new_http_host();
        // A result of 0 fails the test here.
        ASSERT_NE(start_http_host(state_.http_host, options), 0);
        // The fixture's registry is switched to the host's own registry. The client's /register
        // then lands where registry_keys() and stop_platform look.
        state_.registry = state_.http_host.registry;
    }
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe", {{"port_file", (options.port_file_dir / PORT_FILE_NAME).string()}});

    ASSERT_TRUE(launch_platform("alpha", state_, QUIET_WATCH).ok());
    const uint32_t pid = *platform_pid(*state_.children, "alpha");
    auto record = wait_record(pid);
    // "1" means the client's /register request was answered with HTTP 200.
    ASSERT_EQ(record["registered"], "1");
    EXPECT_EQ(registry_keys(), std::vector<std::string>{running_entry_key("alpha", static_cast<int32_t>(pid))});

    EXPECT_EQ(stop_platform("alpha", state_), OK);

    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(SignalLog::count(static_cast<int>(pid), SIGKILL), 1);
    // The stop removes the entry that the client registered through the service, not one written
    // by report().
    EXPECT_TRUE(registry_keys().empty());
}

}  // namespace
}  // namespace launcher::test
