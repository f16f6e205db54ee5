// The host's own operations that the page may call, and for which window.
// The launcher's own commands are not in this table: the local page may
// always call them.
#pragma once

#include <span>
#include <string_view>

namespace launcher::config {

struct PermissionGrant {
    std::string_view operation;       // "module.operation"
    std::string_view window_pattern;  // the label of the window the grant is bound to
};

class PermissionTable {
public:
    // The grants of the launcher's one window: the host's default set of
    // every module, closing, minimising and dragging the window, and opening
    // a link.
    static PermissionTable launcher_defaults();

    // True when the page of the window `window_label` may call `operation`.
    // Grants apply to the local page only; the host checks the origin.
    bool allows(std::string_view operation, std::string_view window_label) const;

    std::span<const PermissionGrant> grants() const { return grants_; }

private:
    explicit PermissionTable(std::span<const PermissionGrant> grants) : grants_(grants) {}
    std::span<const PermissionGrant> grants_;
};

}  // namespace launcher::config
