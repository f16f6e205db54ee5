#include "catalog/installed.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "catalog/data_dir.hpp"
#include "catalog/json_strict.hpp"
#include "os/file.hpp"

namespace launcher {

namespace {

constexpr const char* kRecordFileName = "installed.json";
// The new record is written here and renamed over "installed.json". One fixed
// name: writers are serialised by `installed_record_lock`, and a copy left by
// a crash is simply overwritten by the next write.
constexpr const char* kRecordTempName = "installed.json.tmp";

// Guards no data: it makes each read-modify-write of the record one step, so
// two installs finishing at once cannot drop each other's entry.
std::mutex installed_record_lock;

// nullopt when the file is unreadable in the sense of the fall-back rule:
// missing, not readable, not a regular file (a folder, a named pipe) or not UTF-8.
std::optional<std::string> read_record_text(const std::filesystem::path& file) {
    auto text = os::read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Readers see either the old record or the new one, never a partial file,
// and a crash or power cut at any moment leaves one of the two.
Result<void> replace_record(const std::filesystem::path& file, const std::string& content) {
    if (auto replaced = os::replace_file(file, file.parent_path() / kRecordTempName, content); !replaced) {
        return fail("写入安装记录失败 (" + file.string() + "): " + replaced.error());
    }
    return {};
}

}  // namespace

std::optional<InstalledVersions> parse_installed_versions(std::string_view text) {
    static constexpr json_strict::Shape kVersionsShape{json_strict::Shape::Kind::map, {}, {},
                                                       &json_strict::kScalar};
    const auto doc = json_strict::parse_document(text, kVersionsShape);
    if (!doc || doc->kind != json_strict::Value::Kind::object) return std::nullopt;
    InstalledVersions versions;
    for (const json_strict::Member& m : doc->members) {
        if (m.value.kind != json_strict::Value::Kind::string) return std::nullopt;
        versions.insert_or_assign(m.name, m.value.text);  // a repeated id keeps the later value
    }
    return versions;
}

std::string write_installed_versions(const InstalledVersions& versions) {
    if (versions.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [id, version] : versions) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        json_strict::append_string(out, id);
        out += ": ";
        json_strict::append_string(out, version);
    }
    out += "\n}";
    return out;
}

InstalledVersions load_installed_versions(const std::filesystem::path& base_dir) {
    if (const auto dir = data_dir()) {
        if (const auto text = read_record_text(*dir / kRecordFileName)) {
            // A per-user file that reads but does not parse is an empty
            // record; the launcher-folder copy is not consulted then.
            return parse_installed_versions(*text).value_or(InstalledVersions{});
        }
    }
    if (const auto text = read_record_text(base_dir / kRecordFileName)) {
        if (auto versions = parse_installed_versions(*text)) return std::move(*versions);
    }
    return {};
}

Result<void> record_installed_version(const std::filesystem::path& base_dir, const std::string& key,
                                      const std::string& version) {
    const std::lock_guard lock(installed_record_lock);
    InstalledVersions versions = load_installed_versions(base_dir);
    versions.insert_or_assign(key, version);
    const auto dir = data_dir();
    if (!dir) return fail("无法定位应用数据目录");
    return replace_record(*dir / kRecordFileName, write_installed_versions(versions));
}

}  // namespace launcher
