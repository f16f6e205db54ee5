#include "catalog/resolve_exe.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/ascii.hpp"
#include "catalog/builtin_table.hpp"
#include "catalog/platform_list.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

// File names are bytes on this system; compare them as text with every
// invalid UTF-8 sequence replaced, as names from any other source would be.
std::string lossy_utf8(const std::string& bytes) {
    GString_ valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return valid ? std::string(valid.get()) : std::string();
}

std::string file_name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A folder's readable entries, ordered by the bytes of their names. The
// file system's own order differs between file systems and even between two
// copies of the same tree, so a fixed order keeps the choice of executable
// the same everywhere.
std::vector<fs::directory_entry> sorted_listing(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return entries;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool has_exe_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    // ".exe" alone is a hidden file without an extension.
    if (dot == std::string::npos || dot == 0) return false;
    return ascii_iequals(std::string_view(name).substr(dot + 1), "exe");
}

}  // namespace

void push_exe_candidate(std::vector<std::string>& candidates, const std::string& name) {
    if (name.empty()) return;
    auto push_unique = [&](std::string candidate) {
        for (const std::string& held : candidates) {
            if (ascii_iequals(held, candidate)) return;
        }
        candidates.push_back(std::move(candidate));
    };
    push_unique(name);
    push_unique(ascii_iends_with(name, ".exe") ? name : name + ".exe");
}

std::optional<fs::path> find_file_recursive(const fs::path& folder, std::string_view name, int depth) {
    if (depth <= 0 || !is_folder(folder)) return std::nullopt;
    std::vector<fs::path> sub_folders;
    for (const fs::directory_entry& entry : sorted_listing(folder)) {
        std::error_code ec;
        const fs::file_status status = entry.status(ec);
        if (ec) continue;
        if (fs::is_regular_file(status)) {
            if (ascii_iequals(file_name_text(entry.path()), name)) return entry.path();
        } else if (fs::is_directory(status)) {
            sub_folders.push_back(entry.path());
        }
    }
    for (const fs::path& sub : sub_folders) {
        if (auto found = find_file_recursive(sub, name, depth - 1)) return found;
    }
    return std::nullopt;
}

void collect_exe_files(const fs::path& folder, int depth, std::vector<FoundExe>& found) {
    if (depth <= 0 || !is_folder(folder)) return;
    for (const fs::directory_entry& entry : sorted_listing(folder)) {
        std::error_code ec;
        const fs::file_status status = entry.status(ec);
        if (ec) continue;
        if (fs::is_regular_file(status)) {
            if (!has_exe_extension(file_name_text(entry.path()))) continue;
            const std::uintmax_t size = entry.file_size(ec);
            if (ec) continue;
            found.push_back(FoundExe{entry.path(), static_cast<std::uint64_t>(size)});
        } else if (fs::is_directory(status)) {
            collect_exe_files(entry.path(), depth - 1, found);
        }
    }
}

bool is_not_uninstaller(const fs::path& path) {
    const std::string name = file_name_text(path);
    GString_ lower(g_utf8_strdown(name.c_str(), static_cast<gssize>(name.size())));
    const std::string_view text = lower ? std::string_view(lower.get()) : std::string_view();
    for (std::string_view word : {std::string_view("unins"), std::string_view("uninstall"),
                                  std::string_view("卸载")}) {
        if (text.find(word) != std::string_view::npos) return false;
    }
    return true;
}

std::optional<fs::path> resolve_platform_exe(const fs::path& base_dir, const std::string& platform_id,
                                             const std::string& exe_name_hint) {
    // Ids and names become path components; anything but a plain name could
    // lead the search (and later the launch) out of the platform folder, and
    // an id beginning with "." would name one of the launcher's own folders.
    if (!is_platform_id(platform_id)) return std::nullopt;
    const fs::path platform_dir = base_dir / "platforms" / platform_id;

    std::vector<std::string> candidates;
    push_exe_candidate(candidates, exe_name_hint);
    if (auto builtin = builtin_exe_name(platform_id)) push_exe_candidate(candidates, *builtin);

    for (const std::string& name : candidates) {
        if (!is_plain_name(name)) continue;
        if (const fs::path direct = platform_dir / name; entry_exists(direct)) return direct;
        if (auto found = find_file_recursive(platform_dir, name, EXE_SEARCH_DEPTH)) return found;
        if (const fs::path beside = base_dir / name; entry_exists(beside)) return beside;
    }

    if (!is_folder(platform_dir)) return std::nullopt;
    std::vector<FoundExe> found;
    collect_exe_files(platform_dir, EXE_SEARCH_DEPTH, found);
    std::erase_if(found, [](const FoundExe& f) { return !is_not_uninstaller(f.path); });
    // Stable, so that of equal sizes the one found first wins.
    std::stable_sort(found.begin(), found.end(),
                     [](const FoundExe& a, const FoundExe& b) { return a.size > b.size; });
    if (found.empty()) return std::nullopt;
    return found.front().path;
}

}  // namespace launcher
