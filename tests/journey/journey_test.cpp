// A person at the window, step by step: the vendor serves this, I click
// that, the card shows this, and the files, processes and the loopback
// service outside the window say the same.
#include <gtest/gtest.h>

#include <algorithm>

#include "journey.hpp"
#include "package_signing.hpp"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using samples::Compression;

// The watch decides on a fresh install 15 seconds after its launch.
constexpr auto ROLL_BACK_DECISION = 15s;

TEST_F(Journey, FirstLoadShowsOneCardPerPlatformOfTheManifest) {
    publish("doudian", "1.0.0");
    publish("taobao", "2.3.1", Compression::bzip2);
    publish("jd", "0.9.0", Compression::xz);
    ASSERT_NO_FATAL_FAILURE(start_vendor());

    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(wait_for_text("#subtitle", "共 3 个平台"), "共 3 个平台");
    // The cards stand in the order of the vendor's document.
    const auto ids = card_ids();
    EXPECT_EQ(ids, (std::vector<std::string>{"doudian", "taobao", "jd"}));
    for (const auto& id : ids) EXPECT_EQ(badge(id), "未安装") << id;
    shot("first load");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

TEST_F(Journey, DownloadLaunchAndStopAPlatform) {
    publish("doudian", "1.0.0", Compression::zstd);
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_EQ(wait_for_badge("doudian", "未安装"), "未安装");
    ASSERT_NO_FATAL_FAILURE(record_progress());

    // I download it: the card shows progress, then "已安装".
    click("doudian", "download");
    EXPECT_EQ(wait_for_badge("doudian", "已安装"), "已安装");
    shot("installed");
    auto events = progress_events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.value("percent", 0) > 0 && !e.contains("status");
    })) << events.dump();
    EXPECT_EQ(events.back(), (nlohmann::json{{"key", "doudian"}, {"percent", 100}, {"status", "completed"}}));
    EXPECT_TRUE(fs::is_regular_file(platform_dir("doudian") / "doudian-seller.exe"));
    EXPECT_EQ(version_on_disk("doudian"), "1.0.0");
    EXPECT_EQ(recorded_version("doudian"), "1.0.0");
    EXPECT_FALSE(fs::exists(launcher_dir_ / "temp" / "doudian.zip"));

    // I launch it: "运行中", and its client has registered with the launcher.
    click("doudian", "launch");
    EXPECT_EQ(wait_for_badge("doudian", "运行中"), "运行中");
    nlohmann::json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = loopback_status();
            return status.is_array() && !status.empty();
        },
        30s));
    EXPECT_EQ(status[0].value("platform", ""), "doudian");
    std::vector<pid_t> processes = platform_processes("doudian");
    EXPECT_EQ(processes.size(), 2u) << "the client and its helper";
    EXPECT_NE(std::find(processes.begin(), processes.end(), status[0].value("pid", 0)), processes.end());
    shot("running");

    // I stop it: "已安装", and the client's whole process tree is gone.
    click("doudian", "stop");
    EXPECT_EQ(wait_for_badge("doudian", "已安装"), "已安装");
    EXPECT_TRUE(eventually([&] { return platform_processes("doudian").empty(); }, 30s));
    EXPECT_EQ(loopback_status(), nlohmann::json::array());
    shot("stopped");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

TEST_F(Journey, AnUpdateThatKeepsRunningKeepsTheNewVersion) {
    publish("taobao", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    click("taobao", "download");
    ASSERT_EQ(wait_for_badge("taobao", "已安装"), "已安装");

    // The vendor bumps the version: after the page's next refresh the card offers it.
    publish("taobao", "1.1.0", Compression::lzma);
    EXPECT_EQ(wait_for_badge("taobao", "可更新"), "可更新");
    shot("update offered");
    click("taobao", "download");
    EXPECT_EQ(wait_for_badge("taobao", "已安装"), "已安装");
    EXPECT_EQ(version_on_disk("taobao"), "1.1.0");
    EXPECT_EQ(recorded_version("taobao"), "1.1.0");
    ASSERT_TRUE(fs::is_directory(backup_dir("taobao"))) << "the previous version is kept for a roll-back";

    // Launched, the new client keeps running: the back-up goes after 15 seconds.
    click("taobao", "launch");
    EXPECT_EQ(wait_for_badge("taobao", "运行中"), "运行中");
    EXPECT_TRUE(eventually([&] { return !fs::exists(backup_dir("taobao")); }, ROLL_BACK_DECISION + 30s));
    // The line follows the removal of the back-up.
    EXPECT_TRUE(eventually([&] { return log().find("平台 taobao 启动确认，已清理回滚备份") != std::string::npos; }, 10s))
        << log();
    EXPECT_EQ(version_on_disk("taobao"), "1.1.0");
    shot("new version running");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

TEST_F(Journey, AVersionThatExitsAtOnceIsRolledBack) {
    publish("pdd", "1.0.0", Compression::stored);
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    click("pdd", "download");
    ASSERT_EQ(wait_for_badge("pdd", "已安装"), "已安装");

    publish("pdd", "1.1.0", Compression::deflate, /*exits_at_once=*/true);
    ASSERT_EQ(wait_for_badge("pdd", "可更新"), "可更新");
    click("pdd", "download");
    ASSERT_EQ(wait_for_badge("pdd", "已安装"), "已安装");
    ASSERT_EQ(version_on_disk("pdd"), "1.1.0");

    // The new client ends at once; 15 seconds after the launch the previous files are back.
    click("pdd", "launch");
    EXPECT_TRUE(eventually([&] { return version_on_disk("pdd") == "1.0.0"; }, ROLL_BACK_DECISION + 30s));
    EXPECT_FALSE(fs::exists(backup_dir("pdd")));
    EXPECT_TRUE(eventually([&] { return log().find("平台 pdd 启动失败，已自动回滚到上一版本") != std::string::npos; }, 10s))
        << log();
    // The record keeps the version installed last.
    EXPECT_EQ(recorded_version("pdd"), "1.1.0");
    shot("rolled back");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

TEST_F(Journey, APackageWithAWrongDigestOrSignatureIsRefused) {
    publish("xhs", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    click("xhs", "download");
    ASSERT_EQ(wait_for_badge("xhs", "已安装"), "已安装");

    struct Case {
        const char* what;
        const char* field;
        const char* alert;
    };
    const Case cases[] = {
        {"wrong digest", "sha256", "下载失败: SHA256校验失败，文件可能已损坏"},
        {"wrong signature", "signature", "下载失败: 更新包签名校验失败，已拒绝安装（安全风险）"},
    };
    int patch = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string version = "1.0." + std::to_string(patch++);
        publish("xhs", version);
        // Well formed, and wrong for this package.
        tamper("xhs", c.field,
               c.field == std::string("sha256") ? sha256_hex("another package")
                                                 : package_signature_with("another package", DEMO_SIGNING_PRIVATE_KEY));
        // The page's next refresh brings the new release.
        ASSERT_NE(wait_for_version_text("xhs", "1.0.0 → " + version).find(version), std::string::npos);
        ASSERT_EQ(wait_for_badge("xhs", "可更新"), "可更新");
        click("xhs", "download");
        EXPECT_EQ(take_alert().value_or("<no alert>"), c.alert);
        EXPECT_EQ(wait_for_badge("xhs", "可更新"), "可更新");
        EXPECT_EQ(version_on_disk("xhs"), "1.0.0");
        EXPECT_EQ(recorded_version("xhs"), "1.0.0");
        EXPECT_FALSE(fs::exists(launcher_dir_ / "temp" / "xhs.zip"));
        shot(std::string("refused ") + c.what);
    }
    ASSERT_NO_FATAL_FAILURE(close_window());
}

TEST_F(Journey, WithTheVendorDownTheLastListIsShownAndWithoutOneTheErrorView) {
    publish("youzan", "1.0.0");
    publish("weidian", "1.0.0");
    const std::vector<std::string> vendor_order = {"youzan", "weidian"};
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_EQ(wait_for_text("#subtitle", "共 2 个平台"), "共 2 个平台");
    EXPECT_EQ(card_ids(), vendor_order);
    ASSERT_NO_FATAL_FAILURE(close_window());
    ASSERT_TRUE(fs::exists(data_dir_ / "manifest-cache.json"));

    // The vendor goes down: a second start shows the list it last gave, the
    // cards where they stood.
    stop_vendor();
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(wait_for_text("#subtitle", "共 2 个平台"), "共 2 个平台");
    EXPECT_EQ(card_ids(), vendor_order);
    shot("list from the cache");
    ASSERT_NO_FATAL_FAILURE(close_window());

    // No cache and no "platforms.json" beside the launcher: the error view.
    fs::remove(data_dir_ / "manifest-cache.json");
    ASSERT_FALSE(fs::exists(launcher_dir_ / "platforms.json"));
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(wait_for_text("#error-msg", "暂无可用平台，请检查网络连接"), "暂无可用平台，请检查网络连接");
    shot("no platforms");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

}  // namespace
}  // namespace launcher::test

namespace launcher::test {
namespace {

// The demo's vendor folder, made at build time: every built-in platform,
// packed with the ZIP methods in turn.
TEST_F(Journey, EveryPlatformOfTheDemoInstallsWhateverItsCompression) {
    fs::copy(DEMO_VENDOR_DIR, vendor_dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto manifest = samples::read_manifest(vendor_dir_);
    ASSERT_EQ(manifest["platforms"].size(), 10u);
    ASSERT_NO_FATAL_FAILURE(start_vendor());
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(wait_for_text("#subtitle", "共 10 个平台"), "共 10 个平台");
    shot("ten platforms");

    for (const auto& [id, entry] : manifest["platforms"].items()) {
        SCOPED_TRACE(id);
        click(id, "download");
        EXPECT_EQ(wait_for_badge(id, "已安装"), "已安装");
        EXPECT_EQ(version_on_disk(id), "1.0.0");
        EXPECT_EQ(recorded_version(id), "1.0.0");
    }
    for (const std::string id : {"doudian", "taobao"}) {
        click(id, "launch");
        EXPECT_EQ(wait_for_badge(id, "运行中"), "运行中");
    }
    page().execute("document.getElementById('platform-list').scrollTop = 0;");
    shot("installed and running");
    ASSERT_NO_FATAL_FAILURE(close_window());
}

}  // namespace
}  // namespace launcher::test
