// WebKit's WebDriver service drives the launcher's real window: the page,
// its bridge to the launcher, its alerts and screenshots are all reachable,
// and ending the session ends the launcher, so the next session starts a
// fresh one.
#include <fstream>

#include "launcher_window.hpp"

namespace launcher::test {
namespace {

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& png) {
    std::ifstream in(png, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    auto be32 = [&](int at) {
        return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) | (uint32_t{header[at + 2]} << 8) |
               uint32_t{header[at + 3]};
    };
    return {be32(16), be32(20)};
}

class WindowSession : public LauncherWindow {};

TEST_F(WindowSession, ASessionDrivesTheRealWindowAndEndingItEndsTheLauncher) {
    ASSERT_NO_FATAL_FAILURE(open_window());

    auto rect = page().window_rect();
    ASSERT_TRUE(rect.ok()) << rect.message;
    EXPECT_EQ(rect.value.value("width", 0), 700);
    EXPECT_EQ(rect.value.value("height", 0), 600);
    EXPECT_EQ(wait_for_text("#titlebar-version", "v1.1.7"), "v1.1.7");

    // The page's bridge answers under automation as it does for a user.
    auto version = page().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.launcher.invoke('get_version').then(done, (e) => done('rejected: ' + e));");
    ASSERT_TRUE(version.ok()) << version.message;
    EXPECT_EQ(version.value, "1.1.7");

    // Alerts stay open until the test has read them.
    ASSERT_TRUE(page().execute("setTimeout(() => alert('下载失败: 测试'), 0);").ok());
    std::optional<std::string> alert;
    ASSERT_TRUE(eventually([&] { return (alert = page().alert_text()).has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*alert, "下载失败: 测试");
    EXPECT_TRUE(page().accept_alert().ok());
    EXPECT_FALSE(page().alert_text().has_value());

    shot("first session");
    auto png = shots_dir_ / "01-first-session.png";
    ASSERT_TRUE(std::filesystem::exists(png));
    EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{700, 600}));

    const pid_t first = *launcher_pid();
    ASSERT_NO_FATAL_FAILURE(close_window());
    EXPECT_FALSE(process_alive(first));
    EXPECT_EQ(log().find("[panic]"), std::string::npos) << log();

    // Had the first launcher lived on, this one would hand over to it and end.
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_NE(*launcher_pid(), first);
    EXPECT_EQ(wait_for_text("#titlebar-version", "v1.1.7"), "v1.1.7");
    shot("second session");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

}  // namespace
}  // namespace launcher::test
