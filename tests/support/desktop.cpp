/*
 * Starts and watches the outside processes a test needs. ChildProcess builds an environment from
 * this process's own, drops the display and bus variables and adds the caller's overrides. It
 * spawns the program in a new process group with stdin on /dev/null and stdout on a file or on a
 * pipe that read_line and wait_for consume, and reaps it in wait_exit or kill. The free functions
 * read /proc to tell which processes live and which run from a folder. PrivateDesktop runs Xvfb
 * and a dbus-daemon as ChildProcesses and reads back what each writes to its stdout file.
 */
#include "desktop.hpp"

#include "file_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The display and the bus come only from what the test hands over.
bool inherited(const std::string& name) {
    static const std::set<std::string> dropped{"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return !dropped.count(name);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    // A std::map, so entries from options.env overwrite inherited ones and the block handed to the
    // child comes out sorted by name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (inherited(name)) env[name] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value == "<unset>") {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // envp and args point into env_strings and argv_copy, which must outlive the posix_spawnp
    // call. argv is copied because its const strings give no mutable char*.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    // A failed pipe leaves pid_ at -1, so started() reports false. O_CLOEXEC keeps both pipe ends
    // out of the child; the dup2 below gives it a fresh fd 1 without that flag.
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With the default group id 0, the child leads a new group whose id is its own pid, which the
    // negative pid in kill() relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read() sees end of file once the child, and any
    // descendants holding its fd 1, are gone.
    if (options.capture_stdout) {
        ::close(out[1]);
        stdout_ = out[0];
    }
}

ChildProcess::~ChildProcess() {
    kill();
    if (stdout_ >= 0) ::close(stdout_);
}

// Serves whole lines out of buffer_ first, then polls the pipe with what is left of the limit and
// appends each chunk. A last line without a newline stays in buffer_ and is never returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (stdout_ < 0 || left <= 0) return std::nullopt;
        pollfd ready{stdout_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto line = read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        lines_.push_back(*line);
        if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    eventually(
        [&] {
            if (exit_code_) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A SIGKILL (9) thus gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return exit_code_.has_value();
        },
        limit, 20ms);
    return exit_code_;
}

// The group id equals the child's pid, hence the negative pid. When wait_exit has already recorded
// a code, the blocking waitpid is skipped.
void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exit_code_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
}

bool process_alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter sits two characters after it, as in "42 (a) b) S 1". A missing /proc entry reads as
    // empty and gives false.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
    char state = stat[close_paren + 2];
    return state != 'Z' && state != 'X';
}

std::vector<pid_t> child_pids(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    // Each thread has its own children list, so the lists of all tasks are joined. A process that
    // no longer exists sets ec and gives an empty result.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_file(task.path() / "children"));
        pid_t child;
        while (in >> child) children.push_back(child);
    }
    return children;
}

std::vector<pid_t> processes_running_from(const fs::path& folder) {
    std::vector<pid_t> found;
    // The trailing slash keeps /tmp/app from matching executables under /tmp/app2.
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        // Processes whose exe link cannot be read, such as kernel threads, are skipped.
        std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
        if (link_ec || !exe.starts_with(prefix)) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid() && process_alive(pid)) found.push_back(pid);
    }
    return found;
}

void end_processes_running_from(const fs::path& folder) {
    for (pid_t pid : processes_running_from(folder)) ::kill(pid, SIGKILL);
    eventually([&] { return processes_running_from(folder).empty(); }, 10s);
}

// Starts Xvfb first, then the bus, and returns a message at the first failure. The empty string
// means both are running and display_ and bus_address_ are set.
std::string PrivateDesktop::start(const fs::path& root) {
    fs::create_directories(root);
    const fs::path display_file = root / "xvfb-display";
    ChildProcess::Options xvfb_options;
    xvfb_options.stdout_file = display_file;
    // -displayfd 1 makes Xvfb pick a free display and write its number and a newline to fd 1, here
    // display_file, which is polled until the newline shows up; "99\n" becomes ":99".
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                                           "tcp", "-noreset"},
                  xvfb_options);
    if (!xvfb_->started()) return "Xvfb could not be started";
    if (!eventually([&] { return read_file(display_file).find('\n') != std::string::npos; }, 15s)) {
        return "Xvfb did not report a display";
    }
    std::string number = read_file(display_file);
    display_ = ":" + number.substr(0, number.find('\n'));

    const fs::path config = root / "bus.conf";
    // The bus listens on a socket created under root, and its policy lets every client send, own
    // names and eavesdrop.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)"
                          << root.string() << R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
)";
    const fs::path address_file = root / "bus-address";
    ChildProcess::Options bus_options;
    bus_options.stdout_file = address_file;
    // --print-address=1 writes the address and a newline to stdout, which goes to address_file and
    // is read back the same way as the display.
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                          "--print-address=1"},
                 bus_options);
    if (!bus_->started()) return "dbus-daemon could not be started";
    if (!eventually([&] { return read_file(address_file).find('\n') != std::string::npos; }, 15s)) {
        return "dbus-daemon did not report its address";
    }
    std::string address = read_file(address_file);
    bus_address_ = address.substr(0, address.find('\n'));
    return "";
}

std::map<std::string, std::string> PrivateDesktop::env() const {
    // GTK's accessibility bridge keeps two strings from its start for good,
    // which LeakSanitizer reports when a launcher that handed over ends; the
    // session has no accessibility service to bridge to anyway.
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"NO_AT_BRIDGE", "1"}};
}

}  // namespace launcher::test
