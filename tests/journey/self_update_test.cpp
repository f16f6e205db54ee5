// The launcher updates itself: the page asks for an update served on
// loopback, the launcher checks and unpacks it, starts its install script and
// ends with exit code 0; the script goes on after the launcher has gone.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "http_test_server.hpp"
#include "launcher_window.hpp"
#include "test_util.hpp"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string random_bytes(size_t n) {
    std::mt19937 gen(11);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// Reports where it runs, then waits for the process that started it (the
// launcher) to be gone before it writes its last word, the way a real script
// waits to replace the program's files. It then stays until the test has
// looked at it.
std::string install_script(const fs::path& reports) {
    const std::string r = "'" + reports.string() + "'";
    return "launcher=$PPID\n"
           "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > " + r + "/session.tmp\n"
           "mv " + r + "/session.tmp " + r + "/session\n"
           "i=0\n"
           "while kill -0 \"$launcher\" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
           "if kill -0 \"$launcher\" 2>/dev/null; then word='launcher still running'; else word=outlived; fi\n"
           "echo \"$word\" > " + r + "/last.tmp\n"
           "mv " + r + "/last.tmp " + r + "/last\n"
           "i=0\n"
           "while [ ! -e " + r + "/seen ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
}

class SelfUpdate : public LauncherWindow {
protected:
    void SetUp() override {
        LauncherWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_.start();
        reports_ = dir_ / "script-reports";
        fs::create_directories(reports_);
    }
    void TearDown() override {
        server_.stop();
        LauncherWindow::TearDown();
    }

    HttpTestServer server_;
    fs::path reports_;
};

TEST_F(SelfUpdate, TheLauncherStartsTheScriptAndEndsWithZeroWhileTheScriptGoesOn) {
    const std::string script = install_script(reports_);
    const std::string payload = random_bytes(256 * 1024);  // several progress steps
    const std::string archive = make_zip({{"install.sh", script}, {"bin/tarnvale-launcher", payload}});
    server_.route("/launcher-1.2.0.zip", Reply::text(200, archive));

    ASSERT_NO_FATAL_FAILURE(open_window());
    std::vector<pid_t> launchers;
    ASSERT_TRUE(eventually([&] { return (launchers = processes_running_from(launcher_dir_)).size() == 1; }, 30s));
    const pid_t launcher = launchers.front();

    auto result = page().execute_async(
        "const done = arguments[arguments.length - 1];"
        "const [downloadUrl, sha256, signature] = arguments;"
        "const progress = [];"
        "window.launcher.listen('update-progress', (e) => progress.push(e.payload))"
        "  .then(() => window.launcher.invoke('update_launcher', { downloadUrl, sha256, signature }))"
        "  .then((answer) => done({ answer, progress }), (error) => done({ error: String(error), progress }));",
        json::array({server_.url("/launcher-1.2.0.zip"), sha256_hex(archive), package_signature(archive)}));
    // The launcher ends half a second after its answer; on a busy machine it
    // can be gone before the answer has made its way back through the driver.
    // Then the end itself, the log line and the script below are the proof.
    if (result.ok()) {
        EXPECT_EQ(result.value["answer"], json({{"ok", true}})) << result.value.dump();

        // "update-progress" in whole rising percentages up to 100.
        const json& progress = result.value["progress"];
        EXPECT_GE(progress.size(), 2u) << progress.dump();
        int last = 0;
        for (const json& step : progress) {
            EXPECT_EQ(step.size(), 1u) << step.dump();
            int percent = step.value("percent", -1);
            EXPECT_GT(percent, last) << progress.dump();
            last = percent;
        }
        EXPECT_EQ(last, 100) << progress.dump();
    } else {
        std::cout << "the answer did not come back before the launcher ended: " << result.error << "\n";
    }

    // The launcher ends by itself, with 0.
    const auto code = wait_launcher_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(process_alive(launcher));
    EXPECT_NE(log().find("[info] 自更新安装脚本已启动，启动器即将退出\r\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("[panic]"), std::string::npos) << log();

    // The script saw it go and lived on.
    ASSERT_TRUE(eventually([&] { return fs::exists(reports_ / "last"); }, 60s)) << "the script never finished";
    EXPECT_EQ(read_file(reports_ / "last"), "outlived\n");

    // It runs in a session of its own with nothing of the launcher's but the
    // standard streams; the shell holds its own script open besides.
    std::istringstream session(read_file(reports_ / "session"));
    long pid = 0, sid = 0;
    session >> pid >> sid;
    EXPECT_EQ(sid, pid);
    const fs::path script_path = launcher_dir_ / "temp_update" / "install.sh";
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    int seen = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
        const std::string number = fd.path().filename().string();
        const fs::path target = fs::read_symlink(fd.path(), ec);
        ++seen;
        EXPECT_TRUE(number == "0" || number == "1" || number == "2" || target == script_path)
            << number << " -> " << target;
    }
    EXPECT_GE(seen, 3) << "the script's descriptors could not be read";
    std::ofstream(reports_ / "seen") << "seen";

    // The update stays where it was unpacked.
    EXPECT_EQ(read_file(launcher_dir_ / "temp_update" / "bin" / "tarnvale-launcher"), payload);
    EXPECT_EQ(read_file(script_path), script);
}

}  // namespace
}  // namespace launcher::test
