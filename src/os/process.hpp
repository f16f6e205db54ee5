// Processes: starting programs, testing and awaiting the ones we started,
// ending process trees by id or by executable name, and handing a script to
// the system shell so that it outlives the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace launcher::os {

// A process this program started. The owner tests it, waits for it and reaps
// it; dropping a handle whose process still runs never ends the process, and
// a background waiter reaps it once it exits, so no zombie is left behind.
class ChildProcess {
public:
    enum class Status {
        running,
        exited,   // ended, and now reaped
        unknown,  // could not be tested (not ours or already reaped elsewhere)
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The process id; stays readable after the process has ended.
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

    // Tests the process without waiting.
    Status poll();

    // Waits at most `timeout` for the process to end. True once it has ended
    // (or can no longer be awaited); false when it still runs.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    friend Result<ChildProcess> start_process(const std::filesystem::path&, const std::vector<std::string>&);
    friend Result<void> start_detached_script(const std::filesystem::path&);
    explicit ChildProcess(int pid) : pid_(pid), reaped_(false) {}
    void release() noexcept;

    int pid_ = 0;
    bool reaped_ = true;
};

// Starts `program` with argv {program, args...}. Environment, working folder
// and standard streams are the caller's; other descriptors are not passed on.
// A regular file that lacks the owner's execute bit is given it first.
// Error: the system's wording of why the program could not be started.
Result<ChildProcess> start_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args);

// Ends the process `pid` and all its descendants forcibly. An id of 0, or one
// that is not a valid process id (above the signed 32-bit range, which is
// where negative ids end up), ends nothing; so does a thread id that is not
// its process's id, and so do the launcher's own id and the ids of its
// ancestors (init among them), whose trees hold the launcher and everything
// around it. Only processes wholly of this program's user (real, effective
// and saved user id) are signalled: a process of another user ends nothing,
// and one met inside the tree is left running together with what lies below
// it. The launcher itself is never signalled. Never fails, reports nothing,
// and returns once the signals are sent.
void kill_process_tree(uint32_t pid);

// Ends every process of this user whose executable file is named `name` and
// lies inside `folder` (at any depth), each with its descendants, under the
// same rules as kill_process_tree. A program file replaced or removed while
// it runs still counts where it was. The launcher itself is never ended. An
// empty name ends nothing. Never fails, reports nothing.
void kill_processes_by_image(const std::filesystem::path& folder, std::string_view name);

// The executable file name of a running process: the last component of its
// program file, else its command name. Empty when the process cannot be read.
std::string process_image_name(uint32_t pid);

// Runs "/bin/sh <script>" in a session of its own, so that it goes on after
// the launcher has ended; it is reaped when it ends while the launcher still
// runs. Error: the system's wording of why it could not be started.
Result<void> start_detached_script(const std::filesystem::path& script);

// Test seam: every signal this layer sends goes through this function.
// Returns the previous one; nullptr restores ::kill.
using SignalSender = int (*)(int pid, int signal);
SignalSender set_signal_sender_for_testing(SignalSender sender);

}  // namespace launcher::os
