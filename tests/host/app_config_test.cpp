/*
 * Tests of the built-in application configuration. build_app_context over the page assets must
 * give the product identity, the parsed version and exactly one fixed-size main window.
 * make_host_options must turn that context into host options with the application id, window
 * settings, icon pixels, an asset server and an operation filter. The permission table is checked
 * case by case so that the main window alone gets the page's operations, and the generated icon is
 * sampled at chosen pixels.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "host/bridge.hpp"

namespace launcher::config {
namespace {

TEST(AppConfig, ContextHoldsTheIdentityAndTheOneWindow) {
    AppContext context = build_app_context(page_assets());
    EXPECT_EQ(context.identity.product_name, "Corvane");
    EXPECT_EQ(context.identity.version, "1.1.7");
    EXPECT_EQ(context.identity.identifier, "com.tarnvale.launcher");
    // The version text "1.1.7" must split into major 1, minor 1 and patch 7.
    EXPECT_EQ(context.package.version.major, 1);
    EXPECT_EQ(context.package.version.minor, 1);
    EXPECT_EQ(context.package.version.patch, 7);
    ASSERT_EQ(context.windows.size(), 1u);
    const WindowRecord& main = context.main_window();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Corvane");
    EXPECT_EQ(main.start_page, "index.html");
    EXPECT_EQ(main.width, 700);
    EXPECT_EQ(main.height, 600);
    // Minimum and maximum equal the size in both directions, so the window cannot be resized.
    EXPECT_EQ(main.min_width, 700);
    EXPECT_EQ(main.max_width, 700);
    EXPECT_EQ(main.min_height, 600);
    EXPECT_EQ(main.max_height, 600);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.centered);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
}

TEST(AppConfig, HostOptionsFollowTheContext) {
    AppContext context = build_app_context(page_assets());
    host::HostOptions options = make_host_options(context);
    EXPECT_EQ(options.application_id, "com.tarnvale.launcher");
    EXPECT_EQ(options.window.label, "main");
    EXPECT_EQ(options.window.title, "Corvane");
    EXPECT_EQ(options.window.width, 700);
    EXPECT_EQ(options.window.height, 600);
    EXPECT_FALSE(options.window.decorations);
    EXPECT_TRUE(options.window.centered);
    EXPECT_EQ(options.window.icon_size, WINDOW_ICON_SIZE);
    // 262144 is 256 × 256 pixels × 4 RGBA bytes, a square 256-pixel icon.
    EXPECT_EQ(options.window.icon_rgba.size(), 262144u);
    ASSERT_TRUE(options.serve_asset);
    // The root path must resolve to the start page, served as text/html.
    auto page = options.serve_asset("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->content_type, "text/html");
    ASSERT_TRUE(options.allows_operation);
    // The filter must agree with the permission table: event.listen is allowed for main, and
    // window.set_size is refused.
    EXPECT_TRUE(options.allows_operation("event.listen", "main"));
    EXPECT_FALSE(options.allows_operation("window.set_size", "main"));
}

TEST(Permissions, GrantWhatThePageUsesToTheMainWindowOnly) {
    PermissionTable table = PermissionTable::launcher_defaults();
    // 96 grants in all; the cases below only sample them.
    EXPECT_EQ(table.grants().size(), 96u);
    struct Case {
        const char* operation;
        const char* window;
        bool allowed;
    };
    // Operations that reshape or hide the window, create windows or webviews, or run and control
    // processes are refused even for main. Any other label, including an empty one, gets nothing,
    // and an empty operation name is refused.
    const Case cases[] = {
        {"event.listen", "main", true},
        {"event.unlisten", "main", true},
        {"link.open", "main", true},
        {"window.start_dragging", "main", true},
        {"window.internal_toggle_maximize", "main", true},
        {"window.close", "main", true},
        {"window.minimize", "main", true},
        {"window.title", "main", true},
        {"event.listen", "other", false},
        {"event.listen", "", false},
        {"window.set_size", "main", false},
        {"window.set_position", "main", false},
        {"window.set_decorations", "main", false},
        {"window.hide", "main", false},
        {"window.show", "main", false},
        {"window.create", "main", false},
        {"window.destroy", "main", false},
        {"webview.create_webview", "main", false},
        {"app.app_hide", "main", false},
        {"link.execute", "main", false},
        {"link.spawn", "main", false},
        {"link.kill", "main", false},
        {"link.stdin_write", "main", false},
        {"", "main", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " @ " + c.window);
        EXPECT_EQ(table.allows(c.operation, c.window), c.allowed);
    }
}

TEST(WindowIcon, IsABlueDiscWithWhiteDrawingAndClearCorners) {
    auto icon = window_icon_rgba();
    ASSERT_EQ(icon.size(), static_cast<std::size_t>(WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4));
    // Rows are WINDOW_ICON_SIZE pixels wide with four bytes (R, G, B, A) per pixel. For example,
    // (128, 16) starts at (16 × size + 128) × 4.
    auto pixel = [&](int x, int y) { return &icon[(static_cast<std::size_t>(y) * WINDOW_ICON_SIZE + x) * 4]; };
    // Opposite corners must be fully transparent, outside the disc.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(255, 255)[3], 0);
    const unsigned char* edge = pixel(128, 16);  // inside the disc, outside the drawing
    EXPECT_EQ(edge[3], 255);
    // The blue channel above the red one is what this test takes as blue.
    EXPECT_GT(edge[2], edge[0]);
    // (128, 188) lies on the white drawing: every channel at 255, fully opaque.
    const unsigned char* bar = pixel(128, 188);
    EXPECT_EQ(bar[0], 255);
    EXPECT_EQ(bar[1], 255);
    EXPECT_EQ(bar[2], 255);
    EXPECT_EQ(bar[3], 255);
}

}  // namespace
}  // namespace launcher::config
