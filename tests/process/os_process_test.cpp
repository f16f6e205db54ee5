// The OS process layer against real processes.
#include <climits>
#include <csignal>

#include <fcntl.h>

#include "process_fixture.hpp"

namespace launcher::test {
namespace {

using OsProcessTest = ProcessTest;

// The client is installed with read and write bits only, so the start itself has to add the owner
// execute bit before running it. The check on the last line confirms this. A descriptor opened
// without close-on-exec stays open across the start. The client's empty "fds" entry then shows
// that the child received no descriptor beyond the standard streams.
TEST_F(OsProcessTest, StartPassesArgumentsAsIsAndInheritsWorkingFolder) {
    // Installed packages carry no Unix modes: the file starts without its execute bit.
    auto client = install_client(root_ / "bin" / "client.exe", {}, fs::perms::owner_read | fs::perms::owner_write);
    // The arguments cover a blank inside one argument, an empty argument, quotes with a backslash,
    // and non-ASCII text. Each must reach the child unchanged, with no splitting or quoting on the
    // way.
    const std::vector<std::string> args = {"two words", "", "--x=\"quoted\" \\ back", "中文"};
    // A descriptor that is not marked close-on-exec, as a careless library might leave one.
    const int stray = ::open("/dev/null", O_RDONLY);
    // The descriptor has to lie beyond 0, 1 and 2, or the "fds" check below would prove nothing.
    ASSERT_GE(stray, 3);
    uint32_t pid = start(client, args);
    ::close(stray);
    ASSERT_NE(pid, 0u);

    auto record = wait_record(pid);
    EXPECT_EQ(record["pid"], std::to_string(pid));
    EXPECT_EQ(record["cwd"], fs::current_path().string());
    // The record's argc must equal args.size(), so the empty argument must not be dropped.
    ASSERT_EQ(record["argc"], "4");
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(record["arg" + std::to_string(i + 1)], args[i]);
    EXPECT_EQ(record["fds"], "") << "descriptors beyond the standard streams were passed on";
    EXPECT_NE(fs::status(client).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Each failed start reports the system's own message for the cause. A missing file gives "No such
// file or directory". A text file marked executable gives "Exec format error". A folder gives
// "Permission denied".
TEST_F(OsProcessTest, StartFailureGivesTheSystemWording) {
    write_text(root_ / "garbage.exe", "not a program at all");
    // The garbage file gets every owner bit, so its start fails on format and not on permission.
    fs::permissions(root_ / "garbage.exe", fs::perms::owner_all);
    struct Case {
        fs::path program;
        std::string text;
    };
    const Case cases[] = {
        {root_ / "missing.exe", "No such file or directory"},
        {root_ / "garbage.exe", "Exec format error"},
        {root_, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto started = os::start_process(c.program, {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), c.text);
    }
}

// The client ends once the file named by exit_file appears. The handle is kept locally, and
// waiting for the record first makes sure the child is up before it is polled. A bounded wait on a
// running child must take at least its full limit and answer false. After the stop file, the wait
// must answer true and leave no /proc entry.
TEST_F(OsProcessTest, PollAndBoundedWaitFollowTheChild) {
    auto client = install_client(root_ / "bin" / "client.exe", {{"exit_file", (root_ / "stop").string()}});
    auto started = os::start_process(client, {});
    ASSERT_TRUE(started.ok());
    auto& child = started.value();
    wait_record(child.pid());

    EXPECT_EQ(child.poll(), os::ChildProcess::Status::running);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait_for(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

    write_text(root_ / "stop", "");
    EXPECT_TRUE(child.wait_for(10s));
    EXPECT_TRUE(process_reaped(child.pid()));
    // Once the child is reaped, poll answers unknown rather than running.
    EXPECT_EQ(child.poll(), os::ChildProcess::Status::unknown);
}

// The handle is destroyed at the closing brace while the client still runs. The process must
// outlive it. After the stop file it must also vanish from /proc, so something reaps it without a
// handle.
TEST_F(OsProcessTest, DroppedHandleLeavesTheProcessRunningAndReapsItLater) {
    auto client = install_client(root_ / "bin" / "client.exe", {{"exit_file", (root_ / "stop").string()}});
    uint32_t pid = 0;
    {
        auto started = os::start_process(client, {});
        ASSERT_TRUE(started.ok());
        pid = started.value().pid();
        wait_record(pid);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process_alive(pid));
    write_text(root_ / "stop", "");
    EXPECT_TRUE(wait_until([&] { return process_reaped(pid); })) << "left a zombie";
}

// The client starts the helper as its own child. The bystander is the same program in another
// folder. Waiting for the "child-<pid>.rec" file ensures the grandchild exists before the kill.
// process_gone accepts a zombie for the grandchild, since its parent is not this process.
TEST_F(OsProcessTest, KillTreeEndsTheProcessAndItsDescendantsOnly) {
    auto helper = install_client(root_ / "bin" / "helper.bin");
    auto client = install_client(root_ / "bin" / "client.exe", {{"child", helper.string()}});
    auto bystander = install_client(root_ / "other" / "client.exe");
    uint32_t pid = start(client);
    uint32_t other = start(bystander);
    auto record = wait_record(pid);
    wait_record(other);
    const auto child = static_cast<uint32_t>(std::stoul(record["child"]));
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(wait_until([&] { return fs::exists(records_ / ("child-" + record["child"] + ".rec")); }));

    os::kill_process_tree(pid);

    EXPECT_TRUE(handle_of(pid)->wait_for(5s));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }));
    EXPECT_TRUE(process_alive(other));
    // The sender hook records exactly one SIGKILL to the root of the tree.
    EXPECT_EQ(SignalLog::count(static_cast<int>(pid), SIGKILL), 1);
}

// With forward off, the hook only records signals, so a wrong target is caught without harm. 0
// would reach this process group. Values above INT32_MAX turn negative as a pid_t, which kill
// reads as a group, or as every process for -1. This process, its parent and pid 1 complete the
// cases, and none may be signalled.
TEST_F(OsProcessTest, KillTreeNeverSignalsGroupsEveryoneItselfOrItsAncestors) {
    // Recorded only: a fault here must not take the test run down with it.
    SignalLog::forward = false;
    const uint32_t cases[] = {
        0u,
        0xFFFFFFFFu,  // -1 as reported
        0x80000000u,  // INT32_MIN
        static_cast<uint32_t>(INT32_MAX) + 1u,
        static_cast<uint32_t>(::getpid()),
        static_cast<uint32_t>(::getppid()),
        1u,
    };
    for (uint32_t pid : cases) {
        SCOPED_TRACE(pid);
        os::kill_process_tree(pid);
        // take() also empties the log, so each case is judged on its own signals.
        EXPECT_TRUE(SignalLog::take().empty());
    }
}

// Both ids belong to threads rather than processes. One is a parked thread of this process. The
// other is a non-main task of the client, found under /proc/<pid>/task. Neither may be signalled,
// and the client must still run afterwards.
TEST_F(OsProcessTest, KillTreeSignalsProcessesNeverThreadIds) {
    // Linux signals the whole process of a thread id. Recorded only: a fault
    // here would stop the test run itself.
    SignalLog::forward = false;
    ParkedThread own_thread;
    auto helper = install_client(root_ / "bin" / "helper.bin");
    // The client waits for its child on a thread of its own.
    uint32_t client = start(install_client(root_ / "bin" / "client.exe", {{"child", helper.string()}}));
    wait_record(client);
    pid_t client_thread = 0;
    // Polled until the client's task folder lists a thread besides its main one.
    ASSERT_TRUE(wait_until([&] { return (client_thread = other_thread_of(client)) != 0; }));

    struct Case {
        const char* name;
        pid_t tid;
    };
    const Case cases[] = {
        {"a thread of the launcher itself", own_thread.tid()},
        {"a thread of a client", client_thread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::kill_process_tree(static_cast<uint32_t>(c.tid));
        EXPECT_TRUE(SignalLog::take().empty());
    }
    EXPECT_TRUE(process_alive(client));
}

// The test runs in a forked ancestor. Clearing the sender hook there lets any signal reach the
// system for real. The ancestor exits 0 only if the caller it forked exited 0, and 3 otherwise,
// including when that fork failed.
TEST_F(OsProcessTest, KillTreeLeavesAThreadOfAnAncestorAlone) {
    // The ancestor is a process of its own here, so that a fault ends it and
    // not the test run. It parks a thread and forks a caller that asks to end
    // that thread's id.
    const pid_t ancestor = ::fork();
    ASSERT_GE(ancestor, 0);
    if (ancestor == 0) {
        os::set_signal_sender_for_testing(nullptr);
        ParkedThread parked;
        const pid_t caller = ::fork();
        if (caller == 0) {
            os::kill_process_tree(static_cast<uint32_t>(parked.tid()));
            ::_exit(0);
        }
        int status = 0;
        // waitpid is retried on EINTR. The caller > 0 guard skips waiting when the fork failed.
        while (caller > 0 && ::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(caller > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
    }
    int status = 0;
    pid_t r = 0;
    const bool ended = wait_until([&] {
        // WUNTRACED makes a stopped ancestor report too, so a stop signal shows as a failure and
        // not as a timeout.
        r = ::waitpid(ancestor, &status, WNOHANG | WUNTRACED);
        return r == ancestor;
    });
    // A stopped or hung ancestor is killed and reaped before the assertions, so it cannot outlive
    // the test.
    if (!ended || WIFSTOPPED(status)) {
        ::kill(ancestor, SIGKILL);
        ::waitpid(ancestor, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the ancestor did not end";
    EXPECT_FALSE(WIFSTOPPED(status)) << "the ancestor was stopped";
    EXPECT_FALSE(WIFSIGNALED(status)) << "the ancestor was ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// These cases need root. The foreign user shows in /proc in two ways. Either a new program runs
// after the change, or the change alone leaves the /proc folder root's. The foreign process is
// either the target itself, or a child of a target that belongs to this user.
TEST_F(OsProcessTest, KillTreeLeavesProcessesOfOtherUsersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
    using Kind = ForeignProcess::Kind;
    struct Case {
        const char* name;
        Kind kind;
        bool under_own_parent;
    };
    const Case cases[] = {
        {"the root started a program as another user", Kind::started_program, false},
        {"the root changed its user only, its /proc folder still root's", Kind::changed_user_only, false},
        {"a child of ours that changed its user", Kind::changed_user_only, true},
        {"a child of ours that started a program as another user", Kind::started_program, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignProcess foreign(c.kind, c.under_own_parent);
        ASSERT_GT(foreign.pid(), 0);
        // Drops signals left from the previous case's setup.
        SignalLog::take();

        // With an own parent, that parent is the root of the tree, so the foreign process is a
        // descendant. The parent must die while the foreign process lives.
        os::kill_process_tree(static_cast<uint32_t>(c.under_own_parent ? foreign.own_parent() : foreign.pid()));

        if (c.under_own_parent) {
            EXPECT_TRUE(wait_until([&] { return process_gone(static_cast<uint32_t>(foreign.own_parent())); }));
        }
        EXPECT_TRUE(process_alive(static_cast<uint32_t>(foreign.pid())));
        // The log records before forwarding, so even an attempted signal to the foreign pid fails
        // the case.
        for (const auto& [pid, signal] : SignalLog::take()) EXPECT_NE(pid, foreign.pid()) << "signal " << signal;
    }
}

// Both copies under the folder must end: the one at its top and the one in bin/x64. The first
// copy's descendant must end too. unique_name keeps other processes on the machine from sharing
// the name.
TEST_F(OsProcessTest, ImageKillEndsThatNameInsideTheFolderWithDescendants) {
    const std::string name = unique_name("imgkill");
    const fs::path folder = root_ / "platforms" / "alpha";
    auto helper = install_client(root_ / "h" / unique_name("imghelper", ".bin"));
    uint32_t first = start(install_client(folder / name, {{"child", helper.string()}}));
    uint32_t deeper = start(install_client(folder / "bin" / "x64" / name));
    auto record = wait_record(first);
    wait_record(deeper);
    const auto child = static_cast<uint32_t>(std::stoul(record["child"]));
    ASSERT_TRUE(wait_until([&] { return fs::exists(records_ / ("child-" + record["child"] + ".rec")); }));
    EXPECT_EQ(os::process_image_name(first), name);

    // Programs a name alone would have matched: the same name anywhere else,
    // in a folder whose path only begins like the platform's, and another
    // name inside the platform's folder.
    const fs::path strangers[] = {
        root_ / "elsewhere" / name,
        root_ / "platforms" / "alpha2" / name,
        root_ / "platforms" / (std::string("alpha") + name),
        folder / unique_name("imgother"),
    };
    // Each stranger is running, with its record written, before the scan, so it really is there to
    // be skipped.
    std::vector<uint32_t> survivors;
    for (const auto& file : strangers) survivors.push_back(start(install_client(file)));
    for (uint32_t pid : survivors) wait_record(pid);

    os::kill_processes_by_image(folder, name);

    EXPECT_TRUE(handle_of(first)->wait_for(5s));
    EXPECT_TRUE(handle_of(deeper)->wait_for(5s));
    EXPECT_TRUE(wait_until([&] { return process_gone(child); }));
    for (size_t i = 0; i < survivors.size(); ++i) {
        SCOPED_TRACE(strangers[i].string());
        EXPECT_TRUE(process_alive(survivors[i]));
    }
    // Every signal went to a positive pid other than this process and any survivor.
    for (const auto& [pid, signal] : SignalLog::take()) {
        EXPECT_GT(pid, 0);
        EXPECT_NE(pid, ::getpid());
        for (uint32_t survivor : survivors) EXPECT_NE(static_cast<uint32_t>(pid), survivor);
    }
}

// The client starts from its real path. The kill is then given a path through a link that also
// contains "..". The folder has to be resolved before it can match.
TEST_F(OsProcessTest, ImageKillFindsTheFolderByItsRealPath) {
    // The launcher's folder may be reached through a link, as a home folder
    // often is; /proc names program files by their real path.
    const std::string name = unique_name("imglink");
    const fs::path folder = root_ / "real" / "platforms" / "alpha";
    uint32_t pid = start(install_client(folder / name));
    wait_record(pid);
    // The link is made after the start, so the client's program path cannot go through it.
    fs::create_directory_symlink(root_ / "real", root_ / "link");

    os::kill_processes_by_image(root_ / "link" / "platforms" / ".." / "platforms" / "alpha", name);

    EXPECT_TRUE(handle_of(pid)->wait_for(5s));
}

// An empty name, an unknown name, a missing folder or an empty folder must each send no signal and
// leave the client running.
TEST_F(OsProcessTest, ImageKillWithAnEmptyOrUnknownNameOrFolderEndsNothing) {
    const std::string name = unique_name("imgkeep");
    const fs::path folder = root_ / "a";
    uint32_t pid = start(install_client(folder / name));
    wait_record(pid);
    struct Case {
        fs::path folder;
        std::string name;
    };
    const Case cases[] = {
        {folder, ""},
        {folder, unique_name("nobody")},
        {root_ / "missing", name},
        {"", name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + c.name);
        os::kill_processes_by_image(c.folder, c.name);
        EXPECT_TRUE(SignalLog::take().empty());
    }
    EXPECT_TRUE(process_alive(pid));
}

// The caller's configuration makes it run the image kill itself. It writes "<pid>.survived" once
// the call returns.
TEST_F(OsProcessTest, ImageKillNeverEndsTheCallingProcess) {
    // The caller runs under the very name it ends: its sibling dies, it does not.
    const std::string name = unique_name("imgself");
    const fs::path folder = root_ / "platforms" / "alpha";
    uint32_t sibling = start(install_client(folder / "a" / name));
    wait_record(sibling);
    uint32_t caller =
        start(install_client(folder / "b" / name, {{"kill_image", name}, {"kill_folder", folder.string()}}));
    wait_record(caller);

    EXPECT_TRUE(wait_until([&] { return fs::exists(records_ / (std::to_string(caller) + ".survived")); }));
    EXPECT_TRUE(handle_of(sibling)->wait_for(5s));
    EXPECT_TRUE(process_alive(caller));
}

// Removing and re-copying the file leaves the running process on a deleted file. Linux then adds "
// (deleted)" to its /proc exe link. The image name must still come out bare, and the kill must
// still find it.
TEST_F(OsProcessTest, ImageNameOfAReplacedProgramFileStillMatches) {
    const std::string name = unique_name("imgdeleted");
    auto client = install_client(root_ / "a" / name);
    uint32_t pid = start(client);
    wait_record(pid);
    // An update swaps the file while the old one still runs.
    fs::remove(client);
    fs::copy_file(TEST_CLIENT, client);

    EXPECT_EQ(os::process_image_name(pid), name);
    os::kill_processes_by_image(root_ / "a", name);
    EXPECT_TRUE(handle_of(pid)->wait_for(5s));
}

// The folder name contains a blank. The script writes its pid and field 6 of its /proc stat, its
// session id. A session leader has a session id equal to its own pid, which must differ from this
// process's session. The script must also be reaped once it ends.
TEST_F(OsProcessTest, DetachedScriptRunsInItsOwnSessionAndIsReaped) {
    const auto out = root_ / "script.out";
    const auto script = root_ / "dir with blank" / "install.sh";
    write_text(script, "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + out.string() + ".tmp'\n"
                       "mv '" + out.string() + ".tmp' '" + out.string() + "'\n");

    auto started = os::start_detached_script(script);
    ASSERT_TRUE(started.ok()) << started.error();

    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    // The script writes a temporary file and renames it, so the file appears whole and is never
    // read half written.
    std::istringstream in(read_text(out));
    uint32_t pid = 0;
    long session = 0;
    in >> pid >> session;
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(session, static_cast<long>(pid)) << "not a session leader of its own";
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_TRUE(wait_until([&] { return process_reaped(pid); })) << "left a zombie";
}

}  // namespace
}  // namespace launcher::test
