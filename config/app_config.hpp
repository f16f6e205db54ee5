// The compiled-in application configuration: identity, the one window, the
// embedded page, the window icon and the page's permissions, assembled once
// at start-up into the application context.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/identity.hpp"
#include "config/permissions.hpp"
#include "config/window_icon.hpp"
#include "host/assets.hpp"
#include "host/host.hpp"

namespace launcher::config {

struct Identity {
    std::string_view product_name = "Corvane";
    std::string_view version = LAUNCHER_VERSION;
    std::string_view identifier = LAUNCHER_IDENTIFIER;
};

struct WindowRecord {
    std::string_view label = "main";
    std::string_view start_page = "index.html";
    std::string_view title = "Corvane";
    int width = 700;
    int height = 600;
    int min_width = 700;
    int min_height = 600;
    int max_width = 700;
    int max_height = 600;
    bool centered = true;
    bool decorations = false;
    bool shadow = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
};

struct BuildSettings {
    std::string_view frontend_dist = "../dist";
    std::string_view dev_url = "http://localhost:1420/";
};

struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

struct PackageInfo {
    std::string_view product_name = "Corvane";
    Version version;
    std::string_view package_name = "tarnvale-launcher";
};

// The page's files as the program carries them, and the digest of the page's
// one script ("'sha256-…'", the form in which a content security policy
// allows a script). No policy is set; the digest travels with the files.
struct EmbeddedAssets {
    host::AssetStore files;
    std::string_view script_digest;
};

struct AppContext {
    Identity identity;
    std::vector<WindowRecord> windows;
    bool content_security_policy = false;
    bool global_script_interface = true;
    BuildSettings build;
    std::string_view bundle_icon = "icons/icon.ico";
    bool open_links_allowed = true;
    PackageInfo package;
    EmbeddedAssets assets;
    std::span<const unsigned char> window_icon;  // WINDOW_ICON_SIZE² RGBA pixels
    PermissionTable permissions = PermissionTable::launcher_defaults();

    // The window "main"; every context has it.
    const WindowRecord& main_window() const;
};

// The page build's output as compiled into the program.
EmbeddedAssets page_assets();

// Builds the context. The compiled-in texts it parses always parse; a failure
// there is a panic.
AppContext build_app_context(const EmbeddedAssets& assets);

// The host's settings for the context's window, page and permissions. The
// caller adds the command handler and the second-instance callback.
host::HostOptions make_host_options(const AppContext& context);

}  // namespace launcher::config
