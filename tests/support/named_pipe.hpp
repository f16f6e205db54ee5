// A named pipe where a test expects a file, with nobody writing to it.
//
// Opened for reading the ordinary way, such a pipe makes the open wait for a
// writer, for good if none comes. `returns` runs the code under test on a
// thread of its own; if it is still busy after a generous bound, the pipe's
// writing end is opened and closed until it is done (each time a waiting open
// returns and its read sees the end), so that a test fails instead of
// hanging the suite.
//
//   test::NamedPipe pipe(dir / "installed.json");
//   EXPECT_TRUE(pipe.returns([&] { loaded = load_installed_versions(base); }));
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace launcher::test {

class NamedPipe {
public:
    // Long enough that a read that does not wait is never taken for one that does.
    static constexpr std::chrono::seconds DEFAULT_BOUND{30};

    explicit NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
        }
    }

    const std::filesystem::path& path() const { return path_; }

    // True when `code` came back by itself within `bound`; false when it had
    // to be released through the pipe's writing end.
    bool returns(const std::function<void()>& code, std::chrono::seconds bound = DEFAULT_BOUND) const {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::thread runner([&] {
            code();
            const std::lock_guard lock(mutex);
            done = true;
            finished.notify_all();
        });
        bool by_itself;
        {
            std::unique_lock lock(mutex);
            by_itself = finished.wait_for(lock, bound, [&] { return done; });
        }
        while (!by_itself) {
            {
                const std::lock_guard lock(mutex);
                if (done) break;
            }
            // Succeeds only while a reader waits; a failure just means try again.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        runner.join();
        return by_itself;
    }

private:
    std::filesystem::path path_;
};

}  // namespace launcher::test
