// Where the port file goes and whose file is trusted. The service binds a
// port the system chooses, so these need no network namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_file.hpp"
#include "httphost/httphost.hpp"
#include "os/file.hpp"
#include "os/os.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A uid that owns nothing else on this machine.
constexpr uid_t OTHER_UID = 4242;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because
// inserting a buffer that yields nothing leaves the stream text empty.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of the
// statement, so the file is complete before the next line runs.
void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Sets or clears the variables of the folder rule for one scope.
class FolderEnv {
public:
    // Records the three variables before any case changes them, keeping an unset variable as
    // nullopt so it is unset again later rather than set to an empty string.
    FolderEnv() {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "APPDATA"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Puts every recorded variable back, so the XDG_RUNTIME_DIR and TMPDIR values a case sets do
    // not reach later tests.
    ~FolderEnv() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value);
    }
    // A copy would restore the same variables a second time from stale values.
    FolderEnv(const FolderEnv&) = delete;
    FolderEnv& operator=(const FolderEnv&) = delete;

    // nullopt unsets the variable while an empty string sets it to empty; the case table treats
    // these as two different inputs.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    // Variable name paired with its value at construction, in the order the constructor read them.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No port list lets the system choose the port, and no port_file_dir is set, so the port file goes
// to the default folder; callers treat a zero result as a failed start.
uint16_t start_on_any_port(HttpHost& host) {
    HttpServiceOptions options;
    options.ports = {};
    return start_http_host(host, options);
}

TEST(PortFileFolder, PerUserRuntimeFolderFirstThenTheTemporaryFolder) {
    FolderEnv env;
    test::TempDir root;
    const fs::path runtime = root / "runtime";
    const fs::path tmp = root / "tmp";
    // Makes a folder under root with the given mode and owner; giving it to our own effective uid
    // succeeds without root, and a gid of -1 leaves the group unchanged.
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        ::chmod(dir.c_str(), mode);
        EXPECT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
        return dir.string();
    };
    // Both fallback folders are private to this user, so either can be chosen.
    folder("runtime", 0700);
    folder("tmp", 0700);
    // A regular file, used to name something that is not a folder as the runtime folder.
    write_text(root / "plain-file", "");

    // expected is the folder os::user_runtime_dir must return for the two variables.
    struct Case {
        const char* name;
        std::optional<std::string> xdg_runtime_dir;
        std::optional<std::string> tmpdir;
        fs::path expected;
    };
    // The runtime folder is taken when it is absolute, existing, a folder, ours, and writable by
    // no one else (read access for others is allowed, as the 0755 case shows); otherwise TMPDIR is
    // used, and an empty or unset TMPDIR falls back to /tmp.
    std::vector<Case> cases = {
        {"a private runtime folder", runtime.string(), tmp.string(), runtime},
        {"a runtime folder others may read", folder("readable", 0755), tmp.string(), root / "readable"},
        {"a runtime folder its group may write", folder("group", 0770), tmp.string(), tmp},
        {"a runtime folder everyone may write", folder("shared", 01777), tmp.string(), tmp},
        {"a relative runtime folder", "runtime", tmp.string(), tmp},
        {"an empty runtime folder variable", "", tmp.string(), tmp},
        {"a missing runtime folder", (root / "missing").string(), tmp.string(), tmp},
        {"a file as the runtime folder", (root / "plain-file").string(), tmp.string(), tmp},
        {"no runtime folder", std::nullopt, tmp.string(), tmp},
        {"no runtime folder and an empty TMPDIR", std::nullopt, "", "/tmp"},
        {"neither variable", std::nullopt, std::nullopt, "/tmp"},
    };
    // Only root can give a folder to another user.
    if (::geteuid() == 0) {
        // A private folder owned by someone else is still refused, so owner is checked apart from
        // mode.
        cases.push_back({"a runtime folder of another user", folder("foreign", 0700, OTHER_UID), tmp.string(), tmp});
    }
    // Both variables are set for every case, so nothing carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderEnv::set("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
        FolderEnv::set("TMPDIR", c.tmpdir);
        EXPECT_EQ(os::user_runtime_dir(), c.expected);
        // The real /tmp is the user's own: the service is started only
        // where the file lands in a test folder.
        if (c.expected == "/tmp") continue;
        // Port files from earlier cases are removed so the count below sees only this start.
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            if (entry.path().filename() == PORT_FILE_NAME) fs::remove(entry.path());
        }
        HttpHost host = new_http_host();
        ASSERT_NE(start_on_any_port(host), 0);
        // The service writes exactly the text port_file_content builds from the port and token it
        // ended up with.
        EXPECT_EQ(read_text(c.expected / PORT_FILE_NAME), port_file_content(host.port, host.token));
        // Exactly one port file anywhere under root shows the service wrote only into the expected
        // folder.
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            files += entry.path().filename() == PORT_FILE_NAME;
        }
        EXPECT_EQ(files, 1u);
    }
}

// A file is read only when it is a regular file, owned by our effective uid, with mode 0600
// exactly; group/other read or an execute bit is enough to refuse it.
TEST(PortFileOwner, OnlyAPrivateFileOfOurOwnIsRead) {
    test::TempDir root;
    // Writes a file whose content names it, so a wrong file being read would show in the
    // comparison.
    const auto file = [&](const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
        const fs::path path = root / name;
        write_text(path, "content of " + name);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        return path;
    };
    const fs::path own = file("own", 0600);
    // The link points at the accepted file, so its refusal shows links are refused as links, not
    // by their target.
    fs::create_symlink(own, root / "link");
    fs::create_directories(root / "folder");
    struct Case {
        fs::path path;
        bool read;
    };
    std::vector<Case> cases = {
        {own, true},
        {file("readable", 0644), false},
        {file("executable", 0700), false},
        {root / "link", false},
        {root / "folder", false},
        {root / "missing", false},
    };
    // Only root can give a file to another user.
    if (::geteuid() == 0) cases.push_back({file("foreign", 0600, OTHER_UID), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto got = os::read_private_file(c.path);
        // On a mismatch the message shows the content read or the reason given.
        ASSERT_EQ(got.ok(), c.read) << (got.ok() ? got.value() : got.error());
        if (c.read) {
            EXPECT_EQ(got.value(), "content of " + c.path.filename().string());
        }
    }
}

// A port file that another user left in a folder everyone may write (the
// shared /tmp) is replaced where this user may replace it, and refused with
// the write-failure line where not; it is never read back as ours.
TEST(PortFileOwner, AnotherUsersPortFileIsReplacedOrRefusedNeverRead) {
    // Planting a file owned by another uid and dropping to a second uid both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it plants a file of another user and runs as two users";
    test::TempDir root;
    const fs::path shared = root / "shared";
    const fs::path appdata = root / "appdata";
    fs::create_directories(shared);
    fs::create_directories(appdata);
    ::chmod(shared.c_str(), 01777);
    ::chmod(appdata.c_str(), 0777);
    ::chmod(root.path().c_str(), 0755);
    const std::string planted = R"({"port":1,"token":"00000000000000000000000000000000"})";

    struct Case {
        const char* name;
        uid_t user;  // the launcher's user
        bool replaced;
    };
    // The first launcher runs as root, which may replace any file; the second uid differs from the
    // planted file's owner.
    const Case cases[] = {
        {"a user who may replace any file", ::geteuid(), true},
        {"an ordinary user", OTHER_UID + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants a fresh file owned by OTHER_UID and clears the log folder, so the
        // checks see only this case's run.
        const fs::path port_file = shared / PORT_FILE_NAME;
        write_text(port_file, planted);
        ::chmod(port_file.c_str(), 0644);
        ASSERT_EQ(::chown(port_file.c_str(), OTHER_UID, OTHER_UID), 0);
        fs::remove_all(appdata / "tarnvale-launcher");

        // The launcher runs in a child of its own, under its own user.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // The launcher runs in a forked child so dropping privileges does not change the test
        // process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            // All three uids are set so the child cannot regain root; exit codes 2 to 4 tell the
            // parent which step failed.
            if (c.user != ::geteuid() && ::setresuid(c.user, c.user, c.user) != 0) ::_exit(2);
            ::unsetenv("XDG_RUNTIME_DIR");
            ::setenv("TMPDIR", shared.c_str(), 1);
            ::setenv("APPDATA", appdata.c_str(), 1);
            // Logging is set up after APPDATA is set, so the log lands under appdata.
            init_log();
            HttpHost host = new_http_host();
            if (start_on_any_port(host) == 0) ::_exit(3);
            // What a client of this user reads: our own port and token, or nothing.
            auto read = os::read_private_file(os::user_runtime_dir() / PORT_FILE_NAME);
            // The report is the client's view on its first line and our own port file text after
            // the first newline.
            const std::string report =
                (read.ok() ? "read " + read.value() : "refused") + "\n" + port_file_content(host.port, host.token);
            if (::write(pipe_fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        std::string report;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Any non-zero exit, from a failed step or a crash, fails here with the raw status.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string what_client_read = report.substr(0, report.find('\n'));
        const std::string ours = report.substr(report.find('\n') + 1);

        const std::string log = read_text(appdata / "tarnvale-launcher" / "launcher.log");
        struct stat st {};
        // lstat reports the entry itself, so a link left in place of the file is seen as a link.
        ASSERT_EQ(::lstat(port_file.c_str(), &st), 0);
        // When replaced, the file is now ours, private, holds our port and token, is read back by
        // a client, and no write-failure line is logged.
        if (c.replaced) {
            EXPECT_EQ(st.st_uid, c.user);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(read_text(port_file), ours);
            EXPECT_EQ(what_client_read, "read " + ours);
            EXPECT_EQ(log.find("写入端口文件失败"), std::string::npos) << log;
        } else {
            EXPECT_EQ(st.st_uid, OTHER_UID);
            EXPECT_EQ(read_text(port_file), planted);
            EXPECT_EQ(what_client_read, "refused");
            EXPECT_NE(log.find("[warn] [httphost] 写入端口文件失败: Operation not permitted\r\n"), std::string::npos)
                << log;
        }
        // Nothing else is left in the shared folder.
        size_t files = 0;
        // A count of one shows no temporary file was left behind by the replace attempt.
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(shared)) ++files;
        EXPECT_EQ(files, 1u);
    }
}

}  // namespace
}  // namespace launcher
