#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/startup.hpp"
#include "os/os.hpp"
#include "env_guard.hpp"

namespace launcher {
namespace {

// The step runs in the process itself, so each case sets the variables as a
// user's shell might have and looks at what is left.
TEST(StartupEnvironment, OnlyABuildWithAutomationKeepsTheInspectorVariables) {
    struct Case {
        const char* label;
        bool automation_build;
        bool inspector_kept;
    };
    const Case cases[] = {
        {"build without automation", false, false},
        {"build with automation", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::EnvGuard guard;
        guard.set("G_MESSAGES_DEBUG", "all");
        guard.set("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222");
        guard.set("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9223");

        EXPECT_TRUE(prepare_environment(c.automation_build).ok());

        EXPECT_EQ(os::get_env("G_MESSAGES_DEBUG"), std::optional<std::string>(""));
        EXPECT_EQ(os::get_env("WEBKIT_INSPECTOR_SERVER").has_value(), c.inspector_kept);
        EXPECT_EQ(os::get_env("WEBKIT_INSPECTOR_HTTP_SERVER").has_value(), c.inspector_kept);
        if (c.inspector_kept) {
            EXPECT_EQ(os::get_env("WEBKIT_INSPECTOR_HTTP_SERVER"), std::optional<std::string>("127.0.0.1:9223"));
        }
    }
}

}  // namespace
}  // namespace launcher
