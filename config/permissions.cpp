/*
 * Holds the fixed grant list of the launcher's one window and answers permission checks against
 * it. Every grant binds one operation name to the window label "main". launcher_defaults wraps the
 * static list in a table without copying it, and allows scans that list for an exact pair.
 * Anything not listed, or asked for any other window, is refused.
 */
#include "config/permissions.hpp"

namespace launcher::config {

namespace {

// The label of every grant; it matches the label of the default window record.
constexpr std::string_view MAIN = "main";

// Static storage, so spans into this array stay valid for the whole program. The order of the
// entries does not change any answer, and a duplicate would be harmless.
constexpr PermissionGrant MAIN_WINDOW_GRANTS[] = {
    {"app.bundle_type", MAIN},
    {"app.identifier", MAIN},
    {"app.name", MAIN},
    {"app.register_listener", MAIN},
    {"app.remove_listener", MAIN},
    {"app.supports_multiple_windows", MAIN},
    {"app.host_version", MAIN},
    {"app.version", MAIN},
    {"event.emit", MAIN},
    {"event.emit_to", MAIN},
    {"event.listen", MAIN},
    {"event.unlisten", MAIN},
    {"image.from_bytes", MAIN},
    {"image.from_path", MAIN},
    {"image.new", MAIN},
    {"image.rgba", MAIN},
    {"image.size", MAIN},
    {"menu.append", MAIN},
    {"menu.create_default", MAIN},
    {"menu.get", MAIN},
    {"menu.insert", MAIN},
    {"menu.is_checked", MAIN},
    {"menu.is_enabled", MAIN},
    {"menu.items", MAIN},
    {"menu.new", MAIN},
    {"menu.popup", MAIN},
    {"menu.prepend", MAIN},
    {"menu.remove", MAIN},
    {"menu.remove_at", MAIN},
    {"menu.set_accelerator", MAIN},
    {"menu.set_as_app_menu", MAIN},
    {"menu.set_as_help_menu", MAIN},
    {"menu.set_as_window_menu", MAIN},
    {"menu.set_as_windows_menu", MAIN},
    {"menu.set_checked", MAIN},
    {"menu.set_enabled", MAIN},
    {"menu.set_icon", MAIN},
    {"menu.set_text", MAIN},
    {"menu.text", MAIN},
    {"path.basename", MAIN},
    {"path.dirname", MAIN},
    {"path.extname", MAIN},
    {"path.is_absolute", MAIN},
    {"path.join", MAIN},
    {"path.normalize", MAIN},
    {"path.resolve", MAIN},
    {"path.resolve_directory", MAIN},
    {"resources.close", MAIN},
    {"tray.get_by_id", MAIN},
    {"tray.new", MAIN},
    {"tray.remove_by_id", MAIN},
    {"tray.set_icon", MAIN},
    {"tray.set_icon_as_template", MAIN},
    {"tray.set_icon_with_as_template", MAIN},
    {"tray.set_menu", MAIN},
    {"tray.set_show_menu_on_left_click", MAIN},
    {"tray.set_temp_dir_path", MAIN},
    {"tray.set_title", MAIN},
    {"tray.set_tooltip", MAIN},
    {"tray.set_visible", MAIN},
    {"webview.get_all_webviews", MAIN},
    {"webview.internal_toggle_devtools", MAIN},
    {"webview.webview_position", MAIN},
    {"webview.webview_size", MAIN},
    {"window.activity_name", MAIN},
    {"window.available_monitors", MAIN},
    {"window.close", MAIN},
    {"window.current_monitor", MAIN},
    {"window.cursor_position", MAIN},
    {"window.get_all_windows", MAIN},
    {"window.inner_position", MAIN},
    {"window.inner_size", MAIN},
    {"window.internal_toggle_maximize", MAIN},
    {"window.is_always_on_top", MAIN},
    {"window.is_closable", MAIN},
    {"window.is_decorated", MAIN},
    {"window.is_enabled", MAIN},
    {"window.is_focused", MAIN},
    {"window.is_fullscreen", MAIN},
    {"window.is_maximizable", MAIN},
    {"window.is_maximized", MAIN},
    {"window.is_minimizable", MAIN},
    {"window.is_minimized", MAIN},
    {"window.is_resizable", MAIN},
    {"window.is_visible", MAIN},
    {"window.minimize", MAIN},
    {"window.monitor_from_point", MAIN},
    {"window.outer_position", MAIN},
    {"window.outer_size", MAIN},
    {"window.primary_monitor", MAIN},
    {"window.scale_factor", MAIN},
    {"window.scene_identifier", MAIN},
    {"window.start_dragging", MAIN},
    {"window.theme", MAIN},
    {"window.title", MAIN},
    {"link.open", MAIN},
};

}  // namespace

// The table only views the array, so copying a table, as the host options' callback does, copies
// the view and shares the same grants.
PermissionTable PermissionTable::launcher_defaults() { return PermissionTable(MAIN_WINDOW_GRANTS); }

// A linear scan that compares both fields for equality; the window field is matched literally, not
// as a pattern. For example, ("window.close", "main") is allowed and ("window.close", "settings")
// is not. ("window.maximize", "main") is refused because only window.internal_toggle_maximize is
// listed. An empty operation matches nothing.
bool PermissionTable::allows(std::string_view operation, std::string_view window_label) const {
    for (const PermissionGrant& grant : grants_) {
        if (grant.operation == operation && grant.window_pattern == window_label) return true;
    }
    return false;
}

}  // namespace launcher::config
