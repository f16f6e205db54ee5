// The per-user install, checked with the desktop's own tools: the layout in a
// scratch prefix, the desktop entry as desktop-file-validate and GLib read it,
// the software centres' metainfo as appstreamcli reads it, the icons as GTK
// finds and loads them, reinstalling over the user's platforms, the removal
// that the README gives, and the refusal to install a test build for use.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "scratch_install.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;

const int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Every file and link below a folder (folders themselves left out).
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink() || !entry.is_directory()) files.insert(entry.path().string());
    }
    return files;
}

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

template <class T>
struct GUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref<T>>;

// The window title the page draws, as its index.html names it.
std::string page_title() {
    const std::string page = read_all(fs::path(LAUNCHER_SOURCE_DIR) / "page" / "index.html");
    const std::string open = "<title>", close = "</title>";
    const auto start = page.find(open);
    const auto end = page.find(close);
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    return page.substr(start + open.size(), end - start - open.size());
}

// A value of the entry as written for one locale ("" the unlocalised one).
std::string entry_string(GDesktopAppInfo* info, const char* key, const std::string& locale) {
    GError* error = nullptr;
    g_autofree char* filename = g_strdup(g_desktop_app_info_get_filename(info));
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, filename, G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
        g_error_free(error);
        return "";
    }
    const std::string name = locale.empty() ? key : std::string(key) + "[" + locale + "]";
    g_autofree char* value = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP, name.c_str(), nullptr);
    return value ? value : "";
}

// A validator's exit code and everything it printed.
struct Validation {
    std::optional<int> exit_code;
    std::string output;
};

class BundleInstall : public ::testing::Test {
protected:
    void install() {
        int code = bundle_.run(dir_ / "install.log");
        ASSERT_EQ(code, 0) << read_all(dir_ / "install.log") << read_all(dir_ / "install.log.err");
    }

    Validation validate(const std::vector<std::string>& command) {
        test::ChildProcess::Options output;
        output.stdout_file = dir_ / "validate.txt";
        output.stderr_file = dir_ / "validate.err";
        test::ChildProcess validator(command, output);
        Validation result;
        result.exit_code = validator.wait_exit(30s);
        result.output = read_all(dir_ / "validate.txt") + read_all(dir_ / "validate.err");
        return result;
    }

    test::TempDir dir_;
    test::ScratchInstall bundle_{dir_.path()};
};

TEST_F(BundleInstall, LaysOutTheLauncherFolderTheLinkTheEntryTheIconsAndTheManifest) {
    install();

    // The launcher folder is the executable's own, and its user can write it
    // (platforms, temp_update and platforms.json go there).
    ASSERT_TRUE(fs::is_regular_file(bundle_.executable()));
    EXPECT_EQ(::access(bundle_.executable().c_str(), X_OK), 0);
    EXPECT_EQ(::access(bundle_.launcher_dir().c_str(), W_OK), 0);

    // The link on the PATH is relative, so it leads to the launcher folder
    // wherever the prefix is.
    ASSERT_TRUE(fs::is_symlink(bundle_.link()));
    EXPECT_TRUE(fs::read_symlink(bundle_.link()).is_relative()) << fs::read_symlink(bundle_.link());
    EXPECT_EQ(fs::canonical(bundle_.link()), fs::canonical(bundle_.executable()));

    EXPECT_TRUE(fs::is_regular_file(bundle_.desktop_entry()));
    EXPECT_TRUE(fs::is_regular_file(bundle_.metainfo()));
    for (int size : ICON_SIZES) EXPECT_TRUE(fs::is_regular_file(bundle_.icon(size))) << size;

    // The manifest names exactly what the install laid down, itself included.
    EXPECT_EQ(lines_of(read_all(bundle_.manifest())), files_below(bundle_.prefix));
    EXPECT_TRUE(lines_of(read_all(bundle_.manifest())).count(bundle_.manifest().string()));
}

TEST_F(BundleInstall, DesktopEntryIsValidAndNamesTheInstalledLauncherItsNameAndIcon) {
    install();

    auto validation = validate({"/usr/bin/desktop-file-validate", bundle_.desktop_entry().string()});
    EXPECT_EQ(validation.exit_code, std::optional<int>(0)) << validation.output;
    EXPECT_EQ(validation.output, "") << "no warnings or hints either";

    const config::Identity identity;
    EXPECT_EQ(bundle_.desktop_entry().filename().string(), std::string(identity.identifier) + ".desktop")
        << "the entry is named after the application's identifier, which the desktop matches to its window";

    GRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(bundle_.desktop_entry().c_str()));
    ASSERT_TRUE(info);
    GAppInfo* app = G_APP_INFO(info.get());
    EXPECT_STREQ(g_app_info_get_name(app), std::string(identity.product_name).c_str());
    EXPECT_FALSE(g_desktop_app_info_get_boolean(info.get(), "Terminal"));
    GIcon* icon = g_app_info_get_icon(app);
    ASSERT_TRUE(icon);
    g_autofree char* icon_name = g_icon_to_string(icon);
    EXPECT_STREQ(icon_name, std::string(identity.identifier).c_str());

    // What menus show and search: the Chinese name is the page's own title,
    // and either name finds the entry in either language.
    const std::string chinese_name = page_title();
    ASSERT_NE(chinese_name, "");
    EXPECT_EQ(entry_string(info.get(), "Name", "zh_CN"), chinese_name);
    for (const char* locale : {"", "zh_CN"}) {
        SCOPED_TRACE(locale);
        EXPECT_NE(entry_string(info.get(), "GenericName", locale), "");
        EXPECT_NE(entry_string(info.get(), "Comment", locale), "");
        const std::string keywords = ";" + entry_string(info.get(), "Keywords", locale);
        for (const std::string& name : {std::string(identity.product_name), chinese_name})
            EXPECT_NE(keywords.find(";" + name + ";"), std::string::npos) << keywords;
    }
    EXPECT_NE(entry_string(info.get(), "Categories", ""), "");
    EXPECT_TRUE(g_desktop_app_info_get_boolean(info.get(), "StartupNotify"));
    EXPECT_NE(entry_string(info.get(), "StartupWMClass", ""), "")
        << "the window's class, checked against the real window by the bundle window suite";

    // The command line, unquoted and unescaped as the desktop reads it, is
    // the installed executable and nothing else.
    g_autofree char* unescaped = g_desktop_app_info_get_string(info.get(), "Exec");
    ASSERT_TRUE(unescaped);
    std::string command = unescaped;
    for (std::size_t at = 0; (at = command.find("%%", at)) != std::string::npos; ++at) command.erase(at, 1);
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << command;
    ASSERT_EQ(argc, 1) << command;
    EXPECT_EQ(fs::path(argv[0]), bundle_.executable()) << command;

    // GTK finds the icon by that name at every size in the prefix's hicolor theme.
    GRef<GtkIconTheme> theme(gtk_icon_theme_new());
    const std::string icons = (bundle_.prefix / "share" / "icons").string();
    const char* search_path[] = {icons.c_str(), "/usr/share/icons"};
    gtk_icon_theme_set_search_path(theme.get(), search_path, 2);
    gtk_icon_theme_set_custom_theme(theme.get(), "hicolor");
    for (int size : ICON_SIZES) {
        SCOPED_TRACE(size);
        GRef<GtkIconInfo> found(gtk_icon_theme_lookup_icon(theme.get(), icon_name, size, GtkIconLookupFlags{}));
        ASSERT_TRUE(found);
        EXPECT_EQ(fs::path(gtk_icon_info_get_filename(found.get())), bundle_.icon(size));
    }
}

TEST_F(BundleInstall, MetainfoIsValidAndLaunchesTheDesktopEntry) {
    install();

    auto validation = validate({"/usr/bin/appstreamcli", "validate", "--no-net", bundle_.metainfo().string()});
    EXPECT_EQ(validation.exit_code, std::optional<int>(0)) << validation.output;

    const std::string metainfo = read_all(bundle_.metainfo());
    const config::Identity identity;
    EXPECT_NE(metainfo.find("<id>" + std::string(identity.identifier) + "</id>"), std::string::npos);
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + bundle_.desktop_entry().filename().string() +
                            "</launchable>"),
              std::string::npos)
        << metainfo;
    EXPECT_NE(metainfo.find("<name xml:lang=\"zh-CN\">" + page_title() + "</name>"), std::string::npos) << metainfo;
}

// The test build carries automation and trusts the demo key, whose private
// half anyone can read: installed for use, it would install packages that
// anybody signs. Without the test install's mark it is refused before a
// single file is laid down.
TEST_F(BundleInstall, TheTestBuildIsRefusedUnlessMarkedAsATestInstall) {
    const int code = bundle_.run(dir_ / "install.log", false);
    EXPECT_NE(code, 0);
    EXPECT_NE(read_all(dir_ / "install.log.err").find("not one to install for use"), std::string::npos)
        << read_all(dir_ / "install.log.err");
    EXPECT_TRUE(!fs::exists(bundle_.prefix) || files_below(bundle_.prefix).empty());
}

// Alpha-weighted colour of one pixel, 0..1 per channel, and its alpha.
std::array<double, 4> premultiplied(const GdkPixbuf* pixbuf, int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
    double a = p[3] / 255.0;
    return {a * p[0] / 255.0, a * p[1] / 255.0, a * p[2] / 255.0, a};
}

TEST_F(BundleInstall, IconsShowTheWindowIconAtEachSize) {
    install();

    GError* error = nullptr;
    GRef<GdkPixbuf> full(gdk_pixbuf_new_from_file(bundle_.icon(256).c_str(), &error));
    ASSERT_TRUE(full) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(full.get()), config::WINDOW_ICON_SIZE);
    ASSERT_EQ(gdk_pixbuf_get_height(full.get()), config::WINDOW_ICON_SIZE);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(full.get()));
    auto window_icon = config::window_icon_rgba();
    const int row = config::WINDOW_ICON_SIZE * 4;
    for (int y = 0; y < config::WINDOW_ICON_SIZE; ++y) {
        const guchar* line = gdk_pixbuf_read_pixels(full.get()) + y * gdk_pixbuf_get_rowstride(full.get());
        ASSERT_TRUE(std::equal(line, line + row, window_icon.begin() + y * row)) << "row " << y;
    }

    // Each smaller size is the same picture: close to GDK's own scaling of
    // the full-size one, pixel by pixel, transparent in the corners.
    for (int size : ICON_SIZES) {
        SCOPED_TRACE(size);
        GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_file(bundle_.icon(size).c_str(), nullptr));
        ASSERT_TRUE(icon);
        ASSERT_EQ(gdk_pixbuf_get_width(icon.get()), size);
        ASSERT_EQ(gdk_pixbuf_get_height(icon.get()), size);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
        GRef<GdkPixbuf> reference(gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_HYPER));
        double worst = 0, total = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                auto got = premultiplied(icon.get(), x, y), want = premultiplied(reference.get(), x, y);
                for (int c = 0; c < 4; ++c) {
                    double d = std::abs(got[c] - want[c]);
                    worst = std::max(worst, d);
                    total += d;
                }
            }
        }
        EXPECT_LT(total / (size * size * 4), 0.01);
        EXPECT_LT(worst, 0.25);
        EXPECT_EQ(premultiplied(icon.get(), 0, 0)[3], 0.0);
        EXPECT_EQ(premultiplied(icon.get(), size - 1, size - 1)[3], 0.0);
    }
}

// The removal command of the README's Install section, for the default prefix.
std::string readme_removal_command() {
    std::istringstream readme(read_all(fs::path(LAUNCHER_SOURCE_DIR) / "README.md"));
    for (std::string line; std::getline(readme, line);) {
        if (line.find("install-manifest.txt") != std::string::npos && line.find("rm ") != std::string::npos &&
            line.rfind("    ", 0) == 0)
            return line.substr(4);
    }
    return "";
}

TEST_F(BundleInstall, ReinstallingKeepsThePlatformsAndTheReadmesRemovalTakesOnlyWhatWasInstalled) {
    install();
    const std::string manifest = read_all(bundle_.manifest());

    // What the launcher itself keeps in its folder is the user's.
    const fs::path client = bundle_.launcher_dir() / "platforms" / "alpha" / "client.exe";
    fs::create_directories(client.parent_path());
    std::ofstream(client) << "installed client";
    std::ofstream(bundle_.launcher_dir() / "platforms.json") << "[]";

    install();
    EXPECT_EQ(read_all(client), "installed client");
    EXPECT_EQ(read_all(bundle_.launcher_dir() / "platforms.json"), "[]");
    EXPECT_EQ(read_all(bundle_.manifest()), manifest);

    std::string command = readme_removal_command();
    ASSERT_NE(command, "") << "the README gives no removal command";
    const std::string home_prefix = "~/.local";
    ASSERT_NE(command.find(home_prefix), std::string::npos) << command;
    command.replace(command.find(home_prefix), home_prefix.size(), "'" + bundle_.prefix.string() + "'");
    test::ChildProcess remove({"/bin/sh", "-c", command}, {});
    ASSERT_EQ(remove.wait_exit(30s), std::optional<int>(0)) << command;

    for (const auto& file : lines_of(manifest)) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    }
    EXPECT_EQ(files_below(bundle_.prefix),
              (std::set<std::string>{client.string(), (bundle_.launcher_dir() / "platforms.json").string()}));
}

}  // namespace
}  // namespace launcher
