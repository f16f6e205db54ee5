// The OS file layer against real files, folders and links.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "named_pipe.hpp"
#include "os/file.hpp"
#include "os/os.hpp"
#include "syscall_fault.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Reads the file byte for byte; a file that cannot be opened gives an empty string rather than an
// exception.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the text
// is in the file before the next line runs.
void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The target folder holds a real subfolder and two links that point outside it; each name-relative
// call must treat a link as a link and never reach the outside file.
TEST(OsFile, NamesBelowAFolderNeverFollowALink) {
    test::TempDir root;
    fs::create_directories(root / "outside");
    write_text(root / "outside" / "file", "outside");
    fs::create_directories(root / "target" / "real");
    fs::create_directory_symlink(root / "outside", root / "target" / "to-folder");
    fs::create_symlink(root / "outside" / "file", root / "target" / "to-file");

    os::Handle target;
    ASSERT_EQ(os::open_folder(root / "target", target), 0);

    struct Case {
        const char* name;
        int folder_error;  // of open_subfolder
        int file_error;    // of create_file
    };
    // A link refused as a folder gives ENOTDIR and as a file ELOOP; the missing name is created as
    // a new file, so create_file succeeds there.
    const Case cases[] = {
        {"real", 0, EISDIR},
        {"to-folder", ENOTDIR, ELOOP},
        {"to-file", ENOTDIR, ELOOP},
        {"missing", ENOENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::Handle folder;
        EXPECT_EQ(os::open_subfolder(target, c.name, folder), c.folder_error);
        // A handle is open exactly when the call returned 0, so a refusal leaves nothing open.
        EXPECT_EQ(folder.is_open(), c.folder_error == 0);
        os::Handle file;
        EXPECT_EQ(os::create_file(target, c.name, file), c.file_error);
    }
    // create_file on the to-file link would have emptied this file had it followed the link.
    EXPECT_EQ(read_text(root / "outside" / "file"), "outside");

    // A link is removed as itself, never its target.
    os::FileInfo link;
    ASSERT_EQ(os::file_info(target, "to-file", link), 0);
    // Reported as not regular, the info describes the link itself rather than the file it points
    // to.
    EXPECT_FALSE(link.regular);
    EXPECT_EQ(os::remove_file(target, "to-file"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "target" / "to-file")));
    EXPECT_EQ(read_text(root / "outside" / "file"), "outside");
    // An existing folder is neither made again nor removed as a file; both calls report the errno
    // of the clash.
    EXPECT_EQ(os::make_subfolder(target, "real"), EEXIST);
    EXPECT_EQ(os::remove_file(target, "real"), EISDIR);
}

TEST(OsFile, WritesWholeAndReadsAtPositions) {
    test::TempDir root;
    os::Handle folder;
    ASSERT_EQ(os::open_folder(root.path(), folder), 0);
    ASSERT_EQ(os::make_subfolder(folder, "sub"), 0);
    os::Handle sub;
    ASSERT_EQ(os::open_subfolder(folder, "sub", sub), 0);

    std::vector<uint8_t> data(300000);
    // Each byte is i * 7 cut to eight bits, so neighbouring positions differ and a read at a wrong
    // offset shows; position 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    {
        os::Handle out;
        ASSERT_EQ(os::create_file(sub, "data.bin", out), 0);
        ASSERT_EQ(os::write_all(out, data), 0);
        // close reports its own result and leaves the handle closed, so the reopening by path
        // below sees every byte.
        EXPECT_EQ(out.close(), 0);
        EXPECT_FALSE(out.is_open());
    }

    os::Handle in;
    ASSERT_EQ(os::open_for_reading(root / "sub" / "data.bin", in), 0);
    os::FileInfo info;
    ASSERT_EQ(os::file_info(in, info), 0);
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.size, data.size());
    os::FileInfo by_name;
    ASSERT_EQ(os::file_info(sub, "data.bin", by_name), 0);
    EXPECT_EQ(by_name.device, info.device);
    EXPECT_EQ(by_name.inode, info.inode);

    struct Case {
        uint64_t offset;
        size_t want;
        size_t expected;
    };
    const Case cases[] = {
        {0, 16, 16},
        {299990, 16, 10},  // the end of the file cuts the read short
        {300000, 16, 0},   // at the end: nothing, no error
        {400000, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> got(c.want);
        // Preset to 99 so that a read_at that never writes the count cannot pass the zero cases by
        // chance.
        size_t count = 99;
        ASSERT_EQ(os::read_at(in, c.offset, got, count), 0);
        ASSERT_EQ(count, c.expected);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], data[c.offset + i]);
    }

    os::Handle missing;
    EXPECT_EQ(os::open_for_reading(root / "missing", missing), ENOENT);
    EXPECT_EQ(os::open_folder(root / "sub" / "data.bin", missing), ENOTDIR);
    EXPECT_FALSE(missing.is_open());
}

TEST(OsFile, AppendFileOnlyEverAppends) {
    test::TempDir root;
    write_text(root / "log", "before\n");
    {
        auto file = os::open_append(root / "log");
        ASSERT_TRUE(file.ok()) << file.error();
        EXPECT_TRUE(file->append("one\n"));
        // Another writer truncates meanwhile; the next line still lands at the end.
        write_text(root / "log", "");
        EXPECT_TRUE(file->append("two\n"));
    }
    // before\n and one\n end at offset 11; a write at that remembered position after the
    // truncation would have left 11 zero bytes before two\n, so the single line proves each write
    // goes to the current end.
    EXPECT_EQ(read_text(root / "log"), "two\n");

    auto refused = os::open_append(root / "missing" / "log");
    ASSERT_FALSE(refused.ok());
    // A failure is reported as the OS text of its errno, here for the missing parent folder.
    EXPECT_EQ(refused.error(), os::error_text(ENOENT));
}

TEST(OsFile, ReplacesAFileWholeAndPrivately) {
    test::TempDir root;
    write_text(root / "elsewhere", "keep");
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& target, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"new file", [](const fs::path&, const fs::path&) {}},
        {"older file", [](const fs::path& target, const fs::path&) { write_text(target, "older and longer"); }},
        {"planted link", [](const fs::path& target, const fs::path& elsewhere) { fs::create_symlink(elsewhere, target); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = root / "port";
        fs::remove(target);
        c.prepare(target, root / "elsewhere");
        ASSERT_TRUE(os::write_private_file(target, "{\"port\":1}"));
        // In the planted-link case the link itself is replaced by a regular file, which the check
        // on elsewhere below confirms.
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read_text(target), "{\"port\":1}");
        // Masking with perms::all compares only the permission bits: 0600, read and write for the
        // owner alone.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(root / "elsewhere"), "keep");
    }
    // A folder in the way: the rename fails, and no temporary file is left.
    fs::remove(root / "port");
    fs::create_directories(root / "port" / "inside");
    // Renaming a file onto a folder is refused by the OS with EISDIR, which comes back as its
    // text.
    EXPECT_EQ(os::write_private_file(root / "port", "x").error(), os::error_text(EISDIR));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.path())) ++entries;
    // Counting the entries shows the temporary file written before the failed rename was removed.
    EXPECT_EQ(entries, 2u);  // "elsewhere" and the folder
}

// Only a regular file is read whole; everything else is nothing, at once.
TEST(OsFile, ReadsWholeOnlyRegularFilesAndNeverWaits) {
    test::TempDir root;
    write_text(root / "file", "content");
    fs::create_symlink(root / "file", root / "link-to-file");
    fs::create_directories(root / "folder");
    // /dev/null would read as empty at once, so the nullopt here proves the device is refused
    // rather than read as an empty file.
    fs::create_symlink("/dev/null", root / "link-to-device");
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"file", "content"},
        {"link-to-file", "content"},
        {"folder", std::nullopt},
        {"link-to-device", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::read_whole_file(root / c.name), c.expected);
    }

    const test::NamedPipe pipe(root / "pipe");
    // Opening a FIFO for reading blocks until a writer comes, so the call runs inside
    // pipe.returns; from_pipe starts filled so the check sees it overwritten.
    std::optional<std::string> from_pipe = "not read";
    EXPECT_TRUE(pipe.returns([&] { from_pipe = os::read_whole_file(pipe.path()); }));
    EXPECT_EQ(from_pipe, std::nullopt);
}

TEST(OsFile, ReplacesAFileThroughTheGivenTemporaryName) {
    test::TempDir root;
    const fs::path target = root / "record.json";
    const fs::path temp = root / "record.json.tmp";
    write_text(target, "old");
    // The leftover is longer than the new content; had it been overwritten in place instead of
    // truncated, the target would read newt by a crash, longer than the new content.
    write_text(temp, "left by a crash, longer than the new content");
    ASSERT_TRUE(os::replace_file(target, temp, "new"));
    EXPECT_EQ(read_text(target), "new");
    // symlink_status also counts a dangling link as present, so nothing at all may remain under
    // the temporary name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

    // The new content is flushed to disk before its name replaces the old
    // file; a flush that fails leaves the old file and no temporary one.
    std::optional<std::string> failure;
    std::thread([&] {
        // If the fault cannot be set up, the thread returns early and failure stays empty, so the
        // EIO check fails instead of passing unseen.
        if (!test::fail_syscall_on_this_thread(SYS_fsync, EIO)) return;
        auto replaced = os::replace_file(target, temp, "newer");
        failure = replaced ? "replaced" : replaced.error();
    }).join();
    EXPECT_EQ(failure, os::error_text(EIO));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

    // Whatever is in the way at the temporary name is refused, never
    // followed or waited on.
    write_text(root / "elsewhere", "keep");
    fs::create_symlink(root / "elsewhere", temp);
    // A link at the temporary name makes the open fail with ELOOP, so elsewhere is never written
    // through it.
    EXPECT_EQ(os::replace_file(target, temp, "x").error(), os::error_text(ELOOP));
    fs::remove(temp);
    const test::NamedPipe pipe(temp);
    std::optional<std::string> pipe_error;
    EXPECT_TRUE(pipe.returns([&] {
        auto replaced = os::replace_file(target, temp, "x");
        pipe_error = replaced ? "replaced" : replaced.error();
    }));
    // ENXIO is what a non-blocking open for writing gets from a FIFO with no reader, so the pipe
    // is refused without waiting.
    EXPECT_EQ(pipe_error, os::error_text(ENXIO));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(root / "elsewhere"), "keep");
}

TEST(OsFile, AnExclusiveLockIsHeldOnceAndNeverOnSomethingElse) {
    test::TempDir root;
    write_text(root / "elsewhere", "keep");
    ASSERT_EQ(os::hold_exclusive_lock(root / "app.lock"), 0);
    EXPECT_EQ(read_text(root / "app.lock"), "");
    EXPECT_EQ(fs::status(root / "app.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Each opening of the file is a holder of its own, so a second attempt of
    // this process finds the lock taken like another process would.
    EXPECT_EQ(os::hold_exclusive_lock(root / "app.lock"), EWOULDBLOCK);

    struct Case {
        const char* what;
        bool (*prepare)(const fs::path& name, const fs::path& elsewhere);
        int answer;
    };
    const Case cases[] = {
        {"planted link", [](const fs::path& name, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, name);
             return true;
         }, ELOOP},
        {"folder", [](const fs::path& name, const fs::path&) { return fs::create_directory(name); }, EISDIR},
        {"file of another user", [](const fs::path& name, const fs::path&) {
             write_text(name, "");
             // Changes the file's owner to another user id; a false return sends the case to the
             // skip below.
             return ::chown(name.c_str(), 65534, 65534) == 0;
         }, EPERM},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path name = root / ("case" + std::to_string(++n) + ".lock");
        if (!c.prepare(name, root / "elsewhere")) {
            // Only root can give a file to another user.
            EXPECT_NE(::geteuid(), 0u) << "cannot prepare the case";
            continue;
        }
        EXPECT_EQ(os::hold_exclusive_lock(name), c.answer);
    }
    // The planted link's target was neither changed nor locked.
    EXPECT_EQ(read_text(root / "elsewhere"), "keep");
    // Locking elsewhere succeeds, so no earlier call left a lock on it through the planted link.
    EXPECT_EQ(os::hold_exclusive_lock(root / "elsewhere"), 0);
}

TEST(OsFile, AHeldLockEndsWithItsProcessNotWithTheProcessesItStarted) {
    test::TempDir root;
    const fs::path lock = root / "app.lock";
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child leaves only through _exit, so the forked copy runs no test teardown or exit
    // handlers; codes 2 and 3 name the step that failed.
    if (holder == 0) {
        ::close(channel[0]);
        if (os::hold_exclusive_lock(lock) != 0) ::_exit(2);
        // A program it starts outlives it, as a started platform client does.
        // The holder goes on once the program runs: the exec closes `exec_done`.
        int exec_done[2];
        // With O_CLOEXEC the exec of sleep closes the grandchild's copies, so once the holder
        // closes its own write end, read sees end of file when sleep runs or the grandchild exits
        // with 127.
        if (::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(3);
        const pid_t started = ::fork();
        if (started == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(exec_done[1]);
        char byte;
        // Retries only when a signal interrupts the read; nothing is ever written, so a return of
        // 0 is the expected end of file.
        while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
        }
        (void)!::write(channel[1], &started, sizeof started);
        ::_exit(0);
    }
    ::close(channel[1]);
    pid_t started = -1;
    (void)!::read(channel[0], &started, sizeof started);
    ::close(channel[0]);
    int status = 0;
    // The holder has fully exited, and its open files with it, before the lock is tried.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Fails if the still-running sleep inherited an open description of the lock file, since the
    // lock would then outlive its holder.
    EXPECT_EQ(os::hold_exclusive_lock(lock), 0) << "the lock stayed with the program its holder started";
    // Ends the sleeping program so it does not outlive the test by up to 30 seconds.
    if (started > 0) ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace launcher
