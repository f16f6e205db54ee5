// Records exchanged with the vendor API, the manifest files and the page:
// their strict readers and their writers.
//
// Readers answer nullopt for any fault anywhere in the document; no caller
// shows or logs why, so no detail is carried. Readers and writers keep no
// state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// ---- Manifest ---------------------------------------------------------------

// One platform of the vendor manifest. Its id stands beside it in
// `PlatformManifest::platforms`. Field order is the JSON key order (also the
// order of the array form): name, exe, version, downloadUrl, downloadUrls,
// sha256, signature, size, updateType, color.
struct ManifestEntry {
    std::optional<std::string> name;
    std::optional<std::string> exe;
    std::optional<std::string> version;
    std::optional<std::string> download_url;
    std::vector<std::string> download_urls;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    std::optional<std::int64_t> size;
    std::optional<std::int32_t> update_type;
    std::optional<std::string> color;

    bool operator==(const ManifestEntry&) const = default;
};

// A platform of the manifest under its id.
struct ManifestPlatform {
    std::string id;
    ManifestEntry entry;

    bool operator==(const ManifestPlatform&) const = default;
};

// The platforms in the order of the vendor's document, each id once; ids
// compare byte for byte. The page shows its cards in this order, so the
// cache and the fall-backs keep it too: a card must not move when the
// vendor cannot be reached.
using PlatformMap = std::vector<ManifestPlatform>;

// The manifest document: keys version, platforms.
struct PlatformManifest {
    std::optional<std::string> version;
    std::optional<PlatformMap> platforms;  // present-but-empty differs from absent

    bool operator==(const PlatformManifest&) const = default;
};

// The envelope in which the vendor API may send the manifest: keys data, code.
struct WrappedResponse {
    std::optional<PlatformManifest> data;
    std::optional<std::int32_t> code;

    bool operator==(const WrappedResponse&) const = default;
};

std::optional<PlatformManifest> read_platform_manifest(std::string_view json);
std::optional<WrappedResponse> read_wrapped_response(std::string_view json);

// The indented form of "manifest-cache.json": two spaces per level, null for
// absent values, "{}"/"[]" when empty, no line break after the last brace;
// the platforms in their order.
std::string write_platform_manifest(const PlatformManifest& manifest);

// ---- Launcher update check ----------------------------------------------------

// The vendor's answer to the launcher version check, bare (`Raw`) or as the
// `data` of a `Wrap` (`Inner`). Five values may come under a snake-case key,
// a camel-case key or both; each key is its own field, named exactly like the
// key, and reading never merges them. Field order is the key order of the
// array form.
struct UpdateAnswer {
    std::optional<bool> has_update;
    std::optional<bool> hasUpdate;
    std::optional<std::string> version;
    std::optional<std::string> download_url;
    std::optional<std::string> downloadUrl;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    std::optional<std::int32_t> update_type;
    std::optional<std::int32_t> updateType;
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> release_notes;
    std::optional<std::string> releaseNotes;

    bool operator==(const UpdateAnswer&) const = default;
};
using Raw = UpdateAnswer;
using Inner = UpdateAnswer;

// Envelope of an update-check answer: keys data, code.
struct Wrap {
    std::optional<Inner> data;
    std::optional<std::int32_t> code;

    bool operator==(const Wrap&) const = default;
};

std::optional<Raw> read_update_raw(std::string_view json);
std::optional<Wrap> read_update_wrap(std::string_view json);

// The result of one launcher version check, as answered to the page. The
// defaults are the record that offers no update.
struct UpdateInfo {
    bool has_update = false;
    std::string version;
    std::int32_t update_type = 3;
    std::string download_url;
    std::string sha256;
    std::string signature;
    std::int64_t file_size = 0;
    std::string release_notes;

    bool operator==(const UpdateInfo&) const = default;
};

// Compact JSON, keys hasUpdate, version, updateType, downloadUrl, sha256,
// signature, fileSize, releaseNotes, in that order.
std::string write_update_info(const UpdateInfo& info);

// ---- Platform list row ----------------------------------------------------------

// One row of the platform list shown on the page.
struct PlatformView {
    std::string key;
    std::string name;
    std::string exe_name;
    std::string color;
    std::string remote_version;
    std::string installed_version;
    std::string download_url;
    std::vector<std::string> download_urls;
    std::string sha256;
    std::string signature;
    std::int64_t size = 0;
    std::int32_t update_type = 0;
    std::string state;
    std::int32_t pid = 0;
    std::int32_t download_percent = 0;

    bool operator==(const PlatformView&) const = default;
};

// Appends the row as one compact JSON object: keys key, name, exeName, color,
// remoteVersion, installedVersion, downloadUrl, downloadUrls, sha256,
// signature, size, updateType, state, pid, downloadPercent.
void write_platform_view(std::string& out, const PlatformView& row);

// The rows as one compact JSON array, in the given order.
std::string write_platform_views(const std::vector<PlatformView>& rows);

// An equal row that shares nothing with `row`, so that it outlives any
// replacement of the platform list it came from.
PlatformView clone_platform_view(const PlatformView& row);

}  // namespace launcher
