// Helpers of the process tests: a private temporary folder per test, the
// stand-in client installed under chosen names, its records, and waits.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/os.hpp"
#include "os/process.hpp"

namespace launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path TEST_CLIENT = LAUNCHER_TEST_CLIENT;

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gone, or dead and waiting for a parent that is not us to reap it.
inline bool process_gone(uint32_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

inline bool process_alive(uint32_t pid) { return !process_gone(pid); }

// One of our own children has ended so far that waiting for it would answer
// at once (a zombie can show before that, while its threads still wind
// down). Nothing is reaped here.
inline bool child_ended(uint32_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == static_cast<pid_t>(pid);
}

// Gone entirely: not even a zombie left.
inline bool process_reaped(uint32_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

using Record = std::map<std::string, std::string>;

inline Record parse_record(const std::string& text) {
    Record record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return record;
}

// A name nobody else on this machine uses, for image-name tests.
inline std::string unique_name(const std::string& stem, const std::string& ext = ".exe") {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ext;
}

// Every signal the process layer sends, forwarded to the system unless the
// test only wants them recorded.
struct SignalLog {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<int, int>> sent;
    static inline std::atomic<bool> forward{true};

    static int record(int pid, int signal) {
        {
            std::lock_guard lock(mutex);
            sent.emplace_back(pid, signal);
        }
        return forward ? ::kill(pid, signal) : 0;
    }
    static std::vector<std::pair<int, int>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    static int count(int pid, int signal) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [p, s] : sent) n += (p == pid && s == signal);
        return n;
    }
};

// A thread of this process that waits until the object is gone; its thread
// id is not a process id.
class ParkedThread {
public:
    ParkedThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              tid_ = ::gettid();
              changed_.notify_all();
              changed_.wait(lock, [this] { return release_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return tid_ != 0; });
    }
    ~ParkedThread() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;
    pid_t tid() const { return tid_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t tid_ = 0;
    bool release_ = false;
    std::thread thread_;
};

// A thread id of process `pid` other than its main thread, 0 when it has none.
inline pid_t other_thread_of(uint32_t pid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string name = entry.path().filename().string();
        if (name != std::to_string(pid)) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// A process of another user ("nobody"), for the tests that run as root. It
// either starts a new program after the change, as a login of that user
// would, or only changes its user, which leaves its /proc folder root's; and
// it is either a child of this process or the child of a parked child of
// ours. Ended when the object goes, and after a minute on its own.
class ForeignProcess {
public:
    static constexpr long OTHER_USER = 65534;

    enum class Kind { started_program, changed_user_only };

    ForeignProcess(Kind kind, bool under_own_parent) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        const pid_t first = ::fork();
        if (first == 0) {
            // A fork of a threaded process: only system calls from here on.
            ::close(ready[0]);
            if (!under_own_parent) become_other_user(kind);
            const pid_t foreign = ::fork();
            if (foreign == 0) become_other_user(kind);
            (void)!::write(ready[1], &foreign, sizeof foreign);
            park();
        }
        ::close(ready[1]);
        if (first < 0) {
            ::close(ready[0]);
            return;
        }
        child_ = first;
        if (under_own_parent) {
            pid_t foreign = 0;
            if (::read(ready[0], &foreign, sizeof foreign) == sizeof foreign) foreign_ = foreign;
            parent_ = first;
        } else {
            foreign_ = first;
        }
        ::close(ready[0]);
        // Settled once the change (and the new program) can be seen.
        const std::string uid_line = "\nUid:\t" + std::to_string(OTHER_USER) + "\t";
        const bool settled = wait_until([&] {
            const std::string status = read_text("/proc/" + std::to_string(foreign_) + "/status");
            return status.find(uid_line) != std::string::npos &&
                   (kind == Kind::changed_user_only || status.starts_with("Name:\tsleep\n"));
        });
        if (!settled) foreign_ = 0;
    }
    ~ForeignProcess() {
        if (foreign_ > 0) ::kill(foreign_, SIGKILL);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ForeignProcess(const ForeignProcess&) = delete;
    ForeignProcess& operator=(const ForeignProcess&) = delete;

    // The process of the other user; 0 when it could not be made.
    pid_t pid() const { return foreign_; }
    // Its parent of our own user, when it has one.
    pid_t own_parent() const { return parent_; }

private:
    [[noreturn]] static void park() {
        ::alarm(60);
        for (;;) ::pause();
    }

    [[noreturn]] static void become_other_user(Kind kind) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
            ::syscall(SYS_setresuid, OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
            ::_exit(2);
        }
        if (kind == Kind::started_program) {
            char program[] = "/bin/sleep";
            char seconds[] = "60";
            char* argv[] = {program, seconds, nullptr};
            char* envp[] = {nullptr};
            ::execve(program, argv, envp);
            ::_exit(3);
        }
        park();
    }

    pid_t child_ = 0;
    pid_t foreign_ = 0;
    pid_t parent_ = 0;
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (os::temp_dir() / "launcher-proc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        records_ = root_ / "records";
        fs::create_directories(records_);
        SignalLog::take();
        SignalLog::forward = true;
        os::set_signal_sender_for_testing(&SignalLog::record);
    }

    void TearDown() override {
        os::set_signal_sender_for_testing(nullptr);
        // Every client watches its record folder and ends once it is gone.
        std::error_code ec;
        fs::remove_all(root_, ec);
        for (auto& child : started_) child.wait_for(5s);
    }

    // Copies the client to `file` with its configuration; `config` lines
    // without a record folder get this test's.
    fs::path install_client(const fs::path& file, std::map<std::string, std::string> config = {},
                            fs::perms perms = fs::perms::owner_all) {
        fs::create_directories(file.parent_path());
        fs::copy_file(TEST_CLIENT, file, fs::copy_options::overwrite_existing);
        fs::permissions(file, perms);
        if (!config.count("record_dir")) config["record_dir"] = records_.string();
        std::string text;
        for (const auto& [key, value] : config) text += key + "=" + value + "\n";
        fs::path cfg = file;
        cfg += ".cfg";
        write_text(cfg, text);
        return file;
    }

    // Starts a program directly (not through the table) and keeps its handle.
    uint32_t start(const fs::path& program, std::vector<std::string> args = {}) {
        auto child = os::start_process(program, args);
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        if (!child.ok()) return 0;
        uint32_t pid = child.value().pid();
        started_.push_back(std::move(child.value()));
        return pid;
    }

    os::ChildProcess* handle_of(uint32_t pid) {
        for (auto& child : started_) {
            if (child.pid() == pid) return &child;
        }
        return nullptr;
    }

    fs::path record_file(uint32_t pid) const { return records_ / (std::to_string(pid) + ".rec"); }

    Record wait_record(uint32_t pid, std::chrono::milliseconds limit = 10s) {
        const auto file = record_file(pid);
        EXPECT_TRUE(wait_until([&] { return fs::exists(file); }, limit)) << "no record from " << pid;
        return parse_record(read_text(file));
    }

    int record_count() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(records_)) {
            auto name = entry.path().filename().string();
            n += name.ends_with(".rec") && !name.starts_with("child-");
        }
        return n;
    }

    fs::path root_;
    fs::path records_;
    std::vector<os::ChildProcess> started_;
};

}  // namespace launcher::test
