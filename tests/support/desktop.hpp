// Programs that tests start from outside, as a user's desktop would: child
// processes with an environment of their own, and a private X server with a
// private session bus for the real window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::test {

// Waits until pred() holds or the time is up; answers pred() at the end.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

// A child process in a process group of its own, which the destructor ends
// as a whole. Its environment is this process's, without any display or
// session bus, with `env` on top (a value "<unset>" removes a variable).
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;
        std::filesystem::path stdout_file = "/dev/null";
        std::filesystem::path stderr_file = "/dev/null";
        std::filesystem::path cwd;  // empty: this process's
        // Standard output on a pipe that read_line() and wait_for() read,
        // instead of stdout_file.
        bool capture_stdout = false;
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code (128 + signal when killed) once the child has ended within the time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // Ends the whole group at once and reaps the child.
    void kill();

    // With capture_stdout: the next whole line of output, or nothing at the
    // time limit or the end of the output.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Reads lines until one starts with `prefix` and answers it; every line
    // read is kept in lines().
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit);
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// True while the process exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid);
// The processes whose parent is `pid`.
std::vector<pid_t> child_pids(pid_t pid);
// Every process whose executable lies below `folder`, the way a test finds
// what it left running.
std::vector<pid_t> processes_running_from(const std::filesystem::path& folder);
// SIGKILLs those processes and waits (bounded) until they are gone.
void end_processes_running_from(const std::filesystem::path& folder);

// A private X server on a free display and a session bus of its own that
// activates no services (no portal, no accessibility bus on the side).
class PrivateDesktop {
public:
    // Starts both under `root` (a folder of the test's own). Answers an error text or "".
    std::string start(const std::filesystem::path& root);
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS for the programs of the test, and no accessibility bridge.
    std::map<std::string, std::string> env() const;

private:
    std::optional<ChildProcess> xvfb_;
    std::optional<ChildProcess> bus_;
    std::string display_, bus_address_;
};

}  // namespace launcher::test
