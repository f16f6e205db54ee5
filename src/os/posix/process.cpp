#include "os/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/file.hpp"
#include "os/os.hpp"

extern char** environ;

namespace launcher::os {
namespace {

// A tree that keeps forking faster than it can be frozen is given up on after
// this many passes over /proc; each pass freezes everything it finds.
constexpr int MAX_FREEZE_PASSES = 100;
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

int default_sender(int pid, int signal) { return ::kill(pid, signal); }

// Called directly: Debian 12's C library declares the wrappers without C
// linkage for C++.
int open_process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int signal_process_descriptor(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

std::atomic<SignalSender> g_sender{&default_sender};

// The thread-group id from /proc/<pid>/status, 0 when it cannot be read.
pid_t read_thread_group(pid_t pid);
bool process_of_own_user(pid_t pid);

// A process held by a descriptor, so that its id cannot pass to another
// process while it is held: what is read about it and every signal sent
// concern the same process. Only a process id can be held; Linux would
// signal the whole process of a thread id, so a thread is never held.
class HeldProcess {
public:
    // Nothing unless `pid` names a process (its thread-group id is `pid`).
    static std::optional<HeldProcess> hold(pid_t pid) {
        if (pid <= 0) return std::nullopt;
        const int fd = open_process_descriptor(pid);
        if (fd >= 0) return HeldProcess(pid, fd);
        // EINVAL: a thread that does not lead its group; ESRCH: gone.
        if (errno == EINVAL || errno == ESRCH) return std::nullopt;
        // No descriptor to be had (an older kernel, a filter, no descriptors
        // left): the id is checked but not held.
        if (read_thread_group(pid) != pid) return std::nullopt;
        return HeldProcess(pid, -1);
    }

    HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
    HeldProcess& operator=(HeldProcess&&) = delete;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() {
        if (fd_ >= 0) ::close(fd_);
    }

    pid_t pid() const { return pid_; }

    // Read while the process is held, so the answer concerns this process
    // unless it has already ended (and then no signal reaches anything).
    bool of_own_user() const { return process_of_own_user(pid_); }

    void signal(int signal) const {
        const SignalSender sender = g_sender.load();
        if (sender != &default_sender) {
            sender(pid_, signal);
        } else if (fd_ >= 0) {
            signal_process_descriptor(fd_, signal);
        } else {
            ::kill(pid_, signal);
        }
    }

private:
    HeldProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_;
    int fd_;
};

bool parse_pid(std::string_view text, pid_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

// A small file of /proc, empty when it cannot be read (the process is gone).
std::string read_small_file(const std::string& path) { return read_whole_file(path).value_or(std::string()); }

// The decimal numbers of one "<field>:" line of /proc/<pid>/status, in
// order; empty when the process is gone or the line is missing.
std::vector<long long> read_status_numbers(pid_t pid, std::string_view field) {
    const std::string status = read_small_file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "\n" + std::string(field) + ":";
    const auto at = status.find(key);
    if (at == std::string::npos) return {};
    const auto line_end = std::min(status.find('\n', at + key.size()), status.size());
    std::vector<long long> numbers;
    size_t pos = at + key.size();
    for (;;) {
        while (pos < line_end && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
        if (pos >= line_end) break;
        size_t end = pos;
        while (end < line_end && status[end] >= '0' && status[end] <= '9') ++end;
        long long value = 0;
        auto [last, ec] = std::from_chars(status.data() + pos, status.data() + end, value);
        if (ec != std::errc() || last != status.data() + end || end == pos) return {};
        numbers.push_back(value);
        pos = end;
    }
    return numbers;
}

pid_t read_thread_group(pid_t pid) {
    const auto numbers = read_status_numbers(pid, "Tgid");
    return numbers.size() == 1 && numbers[0] > 0 && numbers[0] <= INT32_MAX ? static_cast<pid_t>(numbers[0])
                                                                             : 0;
}

// A process wholly of this program's user: its real, effective and saved
// user ids are all ours. The owner of its /proc folder would not do: a
// process that changed its user without starting a new program shows
// root's there.
bool process_of_own_user(pid_t pid) {
    const auto ids = read_status_numbers(pid, "Uid");
    if (ids.size() < 3) return false;
    const auto self = static_cast<long long>(::geteuid());
    return ids[0] == self && ids[1] == self && ids[2] == self;
}

struct ProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
};

// The parent id from /proc/<pid>/stat. The command name sits in parentheses
// and may itself hold ")" and blanks, so the fields are read after the last ")".
bool read_parent(pid_t pid, pid_t& parent) {
    std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // ") S ppid ..."
    size_t pos = close + 1;
    auto skip_blank = [&] {
        while (pos < stat.size() && stat[pos] == ' ') ++pos;
    };
    skip_blank();
    while (pos < stat.size() && stat[pos] != ' ') ++pos;  // state
    skip_blank();
    size_t start = pos;
    while (pos < stat.size() && stat[pos] != ' ') ++pos;
    int value = 0;
    auto [end, ec] = std::from_chars(stat.data() + start, stat.data() + pos, value);
    if (ec != std::errc() || end != stat.data() + pos) return false;
    parent = value;
    return true;
}

template <class Fn>
void for_each_process(Fn&& fn) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        if (parse_pid(entry->d_name, pid)) fn(pid);
    }
    ::closedir(dir);
}

std::vector<ProcEntry> snapshot_processes() {
    std::vector<ProcEntry> all;
    for_each_process([&](pid_t pid) {
        pid_t parent = 0;
        if (read_parent(pid, parent)) all.push_back({pid, parent});
    });
    return all;
}

// Freezes the given roots and every descendant, pass by pass until a pass
// finds nothing new, then ends them all. A frozen process cannot fork, so a
// child made while the tree was being walked is still found under its parent
// instead of escaping to a new parent when that one dies. Every process is
// held from before it is signalled until the end. A process of another user
// is never signalled, and what lies below it is not searched: it is not
// frozen, so its tree is not ours to take apart.
void kill_trees(std::vector<HeldProcess> roots) {
    const pid_t self = ::getpid();
    std::set<pid_t> members;
    std::set<pid_t> passed_over;
    std::vector<HeldProcess> frozen;
    for (auto& root : roots) {
        if (root.pid() == self || members.count(root.pid()) || !root.of_own_user()) continue;
        members.insert(root.pid());
        root.signal(SIGSTOP);
        frozen.push_back(std::move(root));
    }
    if (frozen.empty()) return;
    for (int pass = 0; pass < MAX_FREEZE_PASSES; ++pass) {
        bool grew = false;
        std::unordered_map<pid_t, std::vector<pid_t>> children;
        for (const auto& entry : snapshot_processes()) children[entry.parent].push_back(entry.pid);
        std::vector<pid_t> queue(members.begin(), members.end());
        while (!queue.empty()) {
            pid_t pid = queue.back();
            queue.pop_back();
            auto it = children.find(pid);
            if (it == children.end()) continue;
            for (pid_t child : it->second) {
                if (child == self || members.count(child) || passed_over.count(child)) continue;
                auto held = HeldProcess::hold(child);
                if (!held || !held->of_own_user()) {
                    passed_over.insert(child);
                    continue;
                }
                members.insert(child);
                grew = true;
                held->signal(SIGSTOP);
                frozen.push_back(std::move(*held));
                queue.push_back(child);
            }
        }
        if (!grew) break;
    }
    for (const auto& process : frozen) {
        // One that changed its user between the test and its freezing is
        // somebody else's now: it is let go on, never ended.
        process.signal(process.of_own_user() ? SIGKILL : SIGCONT);
    }
}

bool is_own_ancestor(pid_t pid) {
    pid_t current = ::getppid();
    // Bounded in case the chain is read while it changes.
    for (int depth = 0; depth < 4096 && current > 0; ++depth) {
        if (current == pid) return true;
        if (current == 1) return false;
        pid_t parent = 0;
        if (!read_parent(current, parent) || parent == current) return false;
        current = parent;
    }
    return false;
}

// The program file of a process as /proc shows it (its real path), without
// the mark of a file replaced or removed while it runs; empty when it cannot
// be read.
std::string executable_path_of(pid_t pid) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string_view target(buffer, static_cast<size_t>(n));
    if (target.size() > DELETED_SUFFIX.size() && target.ends_with(DELETED_SUFFIX)) {
        target.remove_suffix(DELETED_SUFFIX.size());
    }
    return std::string(target);
}

std::string image_name_of(pid_t pid) {
    std::string exe = executable_path_of(pid);
    if (auto slash = exe.rfind('/'); slash != std::string::npos) exe.erase(0, slash + 1);
    if (!exe.empty()) return exe;
    std::string comm = read_small_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// `folder` in the form /proc gives program files: absolute, links resolved
// as far as the folder exists, ending in "/". Empty when it cannot be told.
std::string real_folder_prefix(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::absolute(folder, ec);
    if (ec) return {};
    real = std::filesystem::weakly_canonical(real, ec);
    if (ec) return {};
    std::string prefix = real.string();
    if (prefix.empty() || prefix.front() != '/') return {};
    if (prefix.back() != '/') prefix.push_back('/');
    return prefix;
}

// Hands a child that nobody awaits any more to a thread that reaps it when it
// ends. The id stays reserved until then, so it cannot be handed to an
// unrelated process while someone might still signal it.
void reap_in_background(pid_t pid) noexcept {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped now, or not ours to reap
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until the launcher ends.
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool ok = false;

    explicit SpawnSetup(short extra_flags) {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
        // Only the standard streams are the child's business; a listening
        // socket or a log descriptor must not live on in it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // Start the program with a clean signal state, whatever this thread
        // blocks or this process ignores.
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                           extra_flags));
    }
    ~SpawnSetup() {
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<int> spawn(const std::string& program, const std::vector<std::string>& argv_text, short extra_flags) {
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (const auto& arg : argv_text) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    SpawnSetup setup(extra_flags);
    if (!setup.ok) return Error{error_text(ENOMEM)};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return Error{error_text(rc)};
    return static_cast<int>(pid);
}

void give_owner_execute_bit(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR)) return;
    // A failure shows up as the start's own error.
    ::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR);
}

}  // namespace

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
    other.pid_ = 0;
    other.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.pid_ = 0;
        other.reaped_ = true;
    }
    return *this;
}

void ChildProcess::release() noexcept {
    if (!reaped_ && pid_ > 0) reap_in_background(pid_);
    reaped_ = true;
}

ChildProcess::Status ChildProcess::poll() {
    if (reaped_ || pid_ <= 0) return Status::unknown;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Status::running;
    reaped_ = true;
    return r == pid_ ? Status::exited : Status::unknown;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (poll() != Status::running) return true;
        auto now = clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(step, left + std::chrono::milliseconds(1)));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

Result<ChildProcess> start_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    give_owner_execute_bit(program);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn(program.string(), argv, 0);
    if (!pid.ok()) return Error{pid.error()};
    return ChildProcess(pid.value());
}

void kill_process_tree(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return;
    // Held first, so that the checks below concern the very process that is
    // signalled; a thread id is held by nothing and ends nothing.
    auto root = HeldProcess::hold(static_cast<pid_t>(pid));
    if (!root) return;
    // The tree of one of our own ancestors (init, the session, whatever
    // started us) is everything around the launcher, never a client of it.
    if (root->pid() == ::getpid() || is_own_ancestor(root->pid())) return;
    std::vector<HeldProcess> roots;
    roots.push_back(std::move(*root));
    kill_trees(std::move(roots));
}

void kill_processes_by_image(const std::filesystem::path& folder, std::string_view name) {
    if (name.empty() || folder.empty()) return;
    const std::string prefix = real_folder_prefix(folder);
    if (prefix.empty()) return;
    const pid_t self = ::getpid();
    std::vector<HeldProcess> roots;
    for_each_process([&](pid_t pid) {
        if (pid == self) return;
        auto held = HeldProcess::hold(pid);
        if (!held) return;
        // A name alone could be anybody's "bash"; the folder makes it the platform's.
        const std::string exe = executable_path_of(pid);
        if (!exe.starts_with(prefix) || exe.substr(exe.rfind('/') + 1) != name) return;
        roots.push_back(std::move(*held));
    });
    kill_trees(std::move(roots));
}

std::string process_image_name(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return {};
    return image_name_of(static_cast<pid_t>(pid));
}

Result<void> start_detached_script(const std::filesystem::path& script) {
    auto pid = spawn("/bin/sh", {"/bin/sh", script.string()}, POSIX_SPAWN_SETSID);
    if (!pid.ok()) return Error{pid.error()};
    {
        // Dropping the handle leaves the reaping to the background waiter.
        ChildProcess handed_off(pid.value());
    }
    return {};
}

SignalSender set_signal_sender_for_testing(SignalSender sender) {
    return g_sender.exchange(sender ? sender : &default_sender);
}

}  // namespace launcher::os
