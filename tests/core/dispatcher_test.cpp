/*
 * Tests the command dispatcher and the command-task runner. `call` turns a dispatched command's
 * answer callback into a bounded wait on a promise, so each test sees whether a name was handled
 * and what answer came back. Arguments are read as JSON strings and rejected with the key and the
 * command named. The CommandTask fixture moves the log into a temporary folder, so the tests can
 * check that every failure in a task or blocking job becomes a rejection with the failed-job text
 * plus exactly one panic line. Thread-start failures are arranged on one helper thread to show
 * that refused work is rejected at once and never runs later.
 */
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/executor.hpp"
#include "base/panic.hpp"
#include "core/commands/commands.hpp"
#include "core/dispatcher.hpp"
#include "core/log_file.hpp"
#include "env_guard.hpp"
#include "file_text.hpp"
#include "syscall_fault.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

// handled is false when no command has that exact name. answer stays empty when the callback did
// not run within the wait.
struct Outcome {
    bool handled = false;
    std::optional<Result<std::string>> answer;
};

// Dispatches one call without a window and waits (bounded) for its answer.
Outcome call(const std::shared_ptr<AppState>& state, const std::string& name, const std::string& args = "{}") {
    // The promise is shared with the callback, so a callback that runs on another thread after
    // `call` has timed out and returned still writes into a live promise.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    Outcome out;
    out.handled = dispatch_command(host::Call{name, args}, nullptr,
                                   [promise](Result<std::string> r) { promise->set_value(std::move(r)); }, state);
    // Only a handled call is waited for. The 30-second limit turns a hang into a failed assertion
    // instead of a stuck test.
    if (out.handled && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) out.answer = future.get();
    return out;
}

// The HTTP host is given the very registry object the state holds, not a copy of its own.
std::shared_ptr<AppState> new_state() {
    auto state = std::make_shared<AppState>();
    state->children = std::make_shared<ChildProcessTable>();
    state->registry = std::make_shared<RunningPlatformRegistry>();
    state->http_host.registry = state->registry;
    return state;
}

TEST(Dispatcher, NamesMatchByteForByte) {
    auto state = new_state();
    // Each name differs from a real command only by case, one letter, a trailing space, or by
    // being empty, and none may be handled.
    for (const char* name : {"Get_version", "get_versions", "get_version ", "", "GET_PLATFORMS"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(state, name).handled);
    }
}

TEST(Dispatcher, ImmediateAnswers) {
    auto state = new_state();
    {
        // get_http_port is expected to answer this value as a bare JSON number.
        std::lock_guard lock(state->http_host_mutex);
        state->http_host.port = 48902;
    }
    struct Case {
        const char* name;
        const char* args;
        const char* answer;
    };
    // Answers are JSON text. The version is a quoted string whatever extra arguments are sent, and
    // the window commands answer null.
    const Case cases[] = {
        {"get_version", "{}", "\"1.1.7\""},
        {"get_version", R"({"key":"alpha","x":[1,2]})", "\"1.1.7\""},
        {"get_http_port", "{}", "48902"},
        {"start_drag", "{}", "null"},
        {"minimize_window", "{}", "null"},
        {"close_window", "{}", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        auto out = call(state, c.name, c.args);
        ASSERT_TRUE(out.handled);
        ASSERT_TRUE(out.answer && out.answer->ok()) << (out.answer ? out.answer->error() : "no answer");
        EXPECT_EQ(out.answer->value(), c.answer);
    }
}

TEST(Dispatcher, BadPageArgumentsAreRejectedNamingKeyAndCommand) {
    auto state = new_state();
    struct Case {
        const char* name;
        const char* args;
        const char* key;
    };
    // A missing key, a wrong type, null, and a key differing only by case must all be rejected.
    // For update_launcher a missing downloadUrl is reported even though other keys are present,
    // and a non-string sha256 must be named.
    const Case cases[] = {
        {"stop_platform", "{}", "key"},
        {"stop_platform", R"({"key":7})", "key"},
        {"stop_platform", R"({"key":null})", "key"},
        {"stop_platform", R"({"Key":"alpha"})", "key"},
        {"launch_platform", R"({"key":["alpha"]})", "key"},
        {"download_platform", R"({"key":{}})", "key"},
        {"update_launcher", R"({"sha256":"a","signature":"b"})", "downloadUrl"},
        {"update_launcher", R"({"downloadUrl":"https://x","sha256":1,"signature":2})", "sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        auto out = call(state, c.name, c.args);
        ASSERT_TRUE(out.handled);
        ASSERT_TRUE(out.answer.has_value());
        ASSERT_FALSE(out.answer->ok());
        EXPECT_NE(out.answer->error().find(c.key), std::string::npos) << out.answer->error();
        EXPECT_NE(out.answer->error().find(c.name), std::string::npos) << out.answer->error();
    }
}

TEST(Dispatcher, ArgumentReaderTakesStringsUnchanged) {
    struct Case {
        const char* args;
        std::optional<std::string> value;
    };
    // Strings come back byte for byte: empty, with padding kept, and JSON escapes decoded to
    // UTF-8. A non-string value, text that is no JSON and a top-level array all fail.
    const Case cases[] = {
        {R"({"key":""})", ""},
        {R"({"key":"  alpha "})", "  alpha "},
        {R"({"key":"\u5e73\u53f0"})", "平台"},
        {R"({"key":true})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["key"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = read_string_arg(c.args, "key", "stop_platform");
        ASSERT_EQ(r.ok(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(r.value(), *c.value);
        }
    }
}

// The answer the caller of a command task receives, waited for (bounded).
std::optional<Result<std::string>> task_answer(std::function<Result<std::string>()> body) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    run_command_task([promise](Result<std::string> r) { promise->set_value(std::move(r)); }, std::move(body));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Escapes regex metacharacters so a path or a message matches literally. In the replacement, "$&"
// puts back the matched character after a backslash.
std::string regex_quote(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Command tasks with the log in a folder of the test's own.
class CommandTask : public ::testing::Test {
protected:
    // APPDATA must be set before init_log runs, so the log is created under this test's temporary
    // folder, at log_file.
    void SetUp() override {
        env_.set("APPDATA", dir_.path().string());
        init_log();
    }
    // Every variable is cleared first, so the re-run init_log has no folder of this test to keep
    // writing into.
    void TearDown() override {
        env_.unset("APPDATA");
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("HOME");
        init_log();  // log off again
    }

    test::EnvGuard env_;
    test::TempDir dir_;
    // Members are built in declaration order, so dir_ already exists when this path is computed
    // from it.
    const std::filesystem::path log_file = dir_.path() / "tarnvale-launcher" / "launcher.log";
};

// Whatever a command task or its blocking job throws rejects the call with
// the failed-job text and leaves one panic line in the log; a panic keeps the
// place it was raised, anything else names the boundary that caught it.
TEST_F(CommandTask, EveryFailureIsOnePanicLineAndARejection) {

    // Two lines down is the panic call inside the lambda, the location a panic must report;
    // inserting a line between them breaks the expected pattern.
    const int panic_line = __LINE__ + 2;
    const std::function<Result<std::string>()> panics = []() -> Result<std::string> {
        panic("平台列表已损坏");
    };
    struct Case {
        const char* name;
        std::function<Result<std::string>()> body;
        std::string rejection;
        std::string where;  // a pattern for "file:line:column"
        std::string message;
    };
    // A panic reports this test file's own line. Standard and non-standard exceptions report
    // dispatcher.cpp, where the task boundary caught them. Throws inside run_blocking report
    // executor.hpp. A non-standard exception shows as "unknown error".
    const Case cases[] = {
        {"a panic", panics, "后台任务失败: 平台列表已损坏",
         regex_quote(__FILE__) + ":" + std::to_string(panic_line) + ":[0-9]+", "平台列表已损坏"},
        {"a standard exception", []() -> Result<std::string> { throw std::runtime_error("磁盘已满"); },
         "后台任务失败: 磁盘已满", ".*/src/core/dispatcher\\.cpp:[0-9]+:[0-9]+", "磁盘已满"},
        {"an exception of no standard type", []() -> Result<std::string> { throw 42; },
         "后台任务失败: unknown error", ".*/src/core/dispatcher\\.cpp:[0-9]+:[0-9]+", "unknown error"},
        {"a blocking job that throws",
         [] { return run_blocking([]() -> Result<std::string> { throw std::length_error("vector::reserve"); }); },
         "后台任务失败: vector::reserve", ".*/src/base/executor\\.hpp:[0-9]+:[0-9]+", "vector::reserve"},
        {"a blocking job that throws no standard type",
         [] { return run_blocking([]() -> Result<std::string> { throw "gone"; }); },
         "后台任务失败: unknown error", ".*/src/base/executor\\.hpp:[0-9]+:[0-9]+", "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the bytes this case appends are checked: the log is read before the task, and the
        // suffix past that length is taken after it.
        const std::string before = test::read_file(log_file);
        auto answer = task_answer(c.body);
        ASSERT_TRUE(answer.has_value()) << "the call was never answered";
        ASSERT_FALSE(answer->ok()) << answer->value();
        EXPECT_EQ(answer->error(), c.rejection);
        const std::string added = test::read_file(log_file).substr(before.size());
        // regex_match on the whole suffix demands exactly one entry: a positive number in
        // brackets, the panic marker and location, then the message ending in CRLF.
        EXPECT_TRUE(std::regex_match(added, std::regex(R"(\[[1-9][0-9]*\] \[panic\] panicked at )" + c.where +
                                                       ":\n" + regex_quote(c.message) + "\r\n")))
            << added;
    }}

// When no thread can be started, a command task and a blocking job fail at
// once, with the failed-job text and a panic line, and never run later. This
// process's pools are fresh, so each needs a new thread (when the whole
// binary runs, an earlier test may have left an idle one: then it skips).
TEST_F(CommandTask, NoThreadToRunOnRejectsTheCallAtOnce) {

    // These flags show that the refused work never runs, even after threads can start again.
    std::atomic<bool> task_ran{false};
    std::atomic<bool> job_ran{false};
    std::optional<Result<std::string>> task_answer_now;
    std::optional<Result<int>> job_answer;
    bool armed = false;
    // The failure is arranged inside a throwaway thread that is joined before any check, so
    // everything written through the captures is complete when it is read.
    std::thread([&] {
        armed = test::fail_thread_starts_on_this_thread();
        if (!armed) return;
        // No wait follows, so task_answer_now being set after the join shows the task was answered
        // synchronously.
        run_command_task([&](Result<std::string> r) { task_answer_now = std::move(r); },
                         [&]() -> Result<std::string> {
                             task_ran = true;
                             return std::string("null");
                         });
        job_answer = run_blocking([&] {
            job_ran = true;
            return 1;
        });
    }).join();
    ASSERT_TRUE(armed) << "no thread failure could be arranged";
    ASSERT_TRUE(task_answer_now.has_value()) << "not answered at once";
    ASSERT_TRUE(job_answer.has_value());
    // An idle pool thread needs no new start and would run the work successfully, so the test
    // skips instead of failing.
    if (task_answer_now->ok() || job_answer->ok()) GTEST_SKIP() << "an idle thread of an earlier test took the work";
    // "Resource temporarily unavailable" is the system's text for EAGAIN, carried into the
    // rejection after the failed-job text.
    EXPECT_EQ(task_answer_now->error(), "后台任务失败: Resource temporarily unavailable");
    EXPECT_EQ(job_answer->error(), "后台任务失败: Resource temporarily unavailable");
    const auto line = [](const std::string& where) {
        return R"(\[[1-9][0-9]*\] \[panic\] panicked at .*/src/)" + where +
               ":[0-9]+:[0-9]+:\nResource temporarily unavailable\r\n";
    };
    const std::string log = test::read_file(log_file);
    // Exactly two panic lines are expected, the task's from dispatcher.cpp first and the blocking
    // job's from executor.hpp second, matching the order of the two refused calls.
    EXPECT_TRUE(std::regex_match(log, std::regex(line(R"(core/dispatcher\.cpp)") + line(R"(base/executor\.hpp)"))))
        << log;

    // Threads started now run what the queues hold; the refused work is not there.
    EXPECT_EQ(task_answer([]() -> Result<std::string> { return std::string("null"); })->value(), "null");
    EXPECT_EQ(run_blocking([] { return 2; }).value(), 2);
    EXPECT_FALSE(task_ran);
    EXPECT_FALSE(job_ran);
}

// The update check never rejects: when its job fails the page receives the
// record that offers no update, byte for byte.
TEST_F(CommandTask, AFailedVersionCheckAnswersThePageNoUpdate) {
    // This record must match byte for byte, including key order and the zero and empty fields.
    const std::string no_update =
        R"({"hasUpdate":false,"version":"","updateType":3,"downloadUrl":"","sha256":"","signature":"",)"
        R"("fileSize":0,"releaseNotes":""})";
    struct Case {
        const char* name;
        std::function<UpdateInfo()> check;
    };
    const Case cases[] = {
        {"the check panics", []() -> UpdateInfo { panic("版本检查失败"); }},
        {"the check throws", []() -> UpdateInfo { throw std::runtime_error("bad_alloc"); }},
        {"the check throws no standard type", []() -> UpdateInfo { throw 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // check_launcher_update must absorb a panic or any thrown value from the check and still
        // answer successfully with the no-update record.
        auto answer = task_answer([check = c.check]() -> Result<std::string> { return check_launcher_update(check); });
        ASSERT_TRUE(answer.has_value()) << "the call was never answered";
        ASSERT_TRUE(answer->ok()) << answer->error();
        EXPECT_EQ(answer->value(), no_update);
    }
}

}  // namespace
}  // namespace launcher
