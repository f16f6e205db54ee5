/*
 * Assembles the application context from compiled-in defaults and turns it into the host's
 * options. build_app_context adds the single default window, parses the version text, checks the
 * development address and attaches the page files and the icon. make_host_options reads that
 * window, so it needs a context that was built first. Invalid compiled-in values panic instead of
 * returning an error.
 */
#include "config/app_config.hpp"

#include <charconv>
#include <string>

#include "base/panic.hpp"

namespace launcher::config {

namespace {

// Succeeds only when from_chars consumes the whole text: "12" gives 12, while "", "1a" and " 1"
// fail.
bool parse_number(std::string_view text, int& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

Version parse_version(std::string_view text) {
    Version v;
    std::size_t first = text.find('.');
    std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || !parse_number(text.substr(0, first), v.major) ||
        !parse_number(text.substr(first + 1, second - first - 1), v.minor) ||
        !parse_number(text.substr(second + 1), v.patch)) {
        panic("invalid version: " + std::string(text));
    }
    return v;
}

}  // namespace

const WindowRecord& AppContext::main_window() const {
    for (const WindowRecord& w : windows) {
        if (w.label == "main") return w;
    }
    panic("the application context has no window \"main\"");
}

AppContext build_app_context(const EmbeddedAssets& assets) {
    AppContext context;
    // The default record carries the label "main", which main_window looks up.
    context.windows.push_back(WindowRecord{});
    context.package.version = parse_version(context.identity.version);
    if (!context.build.dev_url.starts_with("http://")) panic("invalid development address");
    context.assets = assets;
    context.window_icon = window_icon_rgba();
    return context;
}

host::HostOptions make_host_options(const AppContext& context) {
    const WindowRecord& record = context.main_window();
    host::HostOptions options;
    options.application_id = std::string(context.identity.identifier);
    options.window.label = std::string(record.label);
    options.window.title = std::string(record.title);
    options.window.width = record.width;
    options.window.height = record.height;
    options.window.decorations = record.decorations;
    options.window.shadow = record.shadow;
    options.window.centered = record.centered;
    options.window.resizable = record.resizable;
    options.window.icon_rgba = context.window_icon;
    options.window.icon_size = context.window_icon.empty() ? 0 : WINDOW_ICON_SIZE;
    // Each callback holds its own copy of the files member and the permission table, so neither
    // refers to context after this function returns.
    options.serve_asset = [files = context.assets.files](std::string_view path) { return host::find_asset(files, path); };
    options.allows_operation = [permissions = context.permissions](std::string_view operation,
                                                                   std::string_view window_label) {
        return permissions.allows(operation, window_label);
    };
    return options;
}

}  // namespace launcher::config
