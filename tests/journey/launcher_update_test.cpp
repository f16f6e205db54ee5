// The launcher's own update, as a person at the window meets it: the vendor
// offers a mandatory update, the page blocks every platform until it is
// installed, and its button hands over to the update's install script.
#include <gtest/gtest.h>

#include "journey.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace launcher::test {
namespace {

TEST_F(Journey, AMandatoryLauncherUpdateBlocksThePlatformsAndHandsOverToItsInstallScript) {
    publish("kuaishou", "1.0.0");
    const fs::path installed_marker = dir_ / "update-installed";
    publish_launcher_update("1.2.0", /*update_type=*/1,
                            "#!/bin/sh\necho \"$0\" > '" + installed_marker.string() + "'\n");
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());

    // The bar says the update is mandatory, cannot be dismissed, and every platform button is off.
    EXPECT_EQ(wait_for_text("#update-text", "必须更新 v1.2.0"), "必须更新 v1.2.0");
    auto bar = page().find("#update-bar");
    ASSERT_TRUE(bar.has_value());
    EXPECT_NE(page().attribute(*bar, "class").value_or("").find("show"), std::string::npos);
    ASSERT_EQ(wait_for_badge("kuaishou", "未安装"), "未安装");
    auto buttons = page().execute(
        "const b = [...document.querySelectorAll('.platform-card button')];"
        "return {count: b.length, disabled: b.filter((x) => x.disabled).length};");
    ASSERT_TRUE(buttons.ok()) << buttons.message;
    EXPECT_GT(buttons.value.value("count", 0), 0);
    EXPECT_EQ(buttons.value.value("disabled", -1), buttons.value.value("count", 0));
    shot("mandatory update");

    // Its button downloads the signed update, starts install.sh, and the launcher ends with 0.
    auto update_button = page().find("#update-download-btn");
    ASSERT_TRUE(update_button.has_value());
    ASSERT_TRUE(page().click(*update_button).ok());
    auto code = wait_launcher_exit(60s);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(installed_marker); }, 30s)) << "install.sh did not run";
    EXPECT_TRUE(fs::is_regular_file(launcher_dir_ / "temp_update" / "install.sh"));
    EXPECT_NE(log().find("自更新安装脚本已启动，启动器即将退出"), std::string::npos) << log();
}

}  // namespace
}  // namespace launcher::test
