// The sample vendor's folder: everything the sample vendor answers comes
// from here, read anew for every request, so whoever changes the folder
// changes the answers at once (a test bumps a version, swaps a package,
// offers a launcher update).
//
//   manifest.json          the manifest, answered wrapped ({"code":0,"data":…})
//                          at /web/platform/getManifest; without it the answer
//                          offers no platforms
//   launcher-update.json   the launcher update, answered wrapped at
//                          /web/platform/checkVersion; without it no update
//   packages/<file>        package files, served at /packages/<file> with Range
//
// The packages' addresses name the vendor where the build places it
// (SAMPLE_VENDOR_BASE_URL, see tools/samples.cmake).
//
// The publishing functions build what a real vendor would publish: ZIP
// packages of the sample platform client named as the platforms' own
// executables, their digests and signatures, and the manifest entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace launcher::samples {

inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* LAUNCHER_UPDATE_FILE = "launcher-update.json";
inline constexpr const char* PACKAGES_FOLDER = "packages";
// The sample client reads this file beside itself.
inline constexpr const char* CLIENT_SETTINGS_FILE = "sample-client.cfg";

// ZIP compression methods a package may use.
enum class Compression : uint16_t { stored = 0, deflate = 8, bzip2 = 12, lzma = 14, zstd = 93, xz = 95 };
std::optional<Compression> compression_named(const std::string& name);

struct PlatformRelease {
    std::string id;       // the platform id; the client is packaged as "<id>-seller.exe"
    std::string version;  // e.g. "1.0.0"
    Compression compression = Compression::deflate;
    // A version whose client ends at once after it starts (the roll-back case).
    bool exits_at_once = false;
    std::optional<int> update_type;  // 1 mandatory, 2 recommended
};

struct LauncherRelease {
    std::string version;
    int update_type = 2;
    // The update's install script, run by the launcher with /bin/sh.
    std::string install_script;
};

// The executable name of a platform's client: "<id>-seller.exe".
std::string client_exe_name(const std::string& id);

// Builds the release's package from the sample client binary, signs it with
// the private key and makes it the platform's entry of the manifest (other
// platforms stay; a new platform comes last, a published one keeps its
// place). Answers the entry as written.
nlohmann::json publish_platform(const std::filesystem::path& folder, const std::filesystem::path& client_binary,
                                const std::filesystem::path& private_key_pem, const PlatformRelease& release);

// Takes a platform out of the manifest.
void withdraw_platform(const std::filesystem::path& folder, const std::string& id);

// Publishes a launcher update: an archive with "install.sh", signed, and the
// update answer naming it. Answers the update answer's data.
nlohmann::json publish_launcher_update(const std::filesystem::path& folder,
                                       const std::filesystem::path& private_key_pem, const LauncherRelease& release);

// The manifest as the vendor answers it now (an empty one when there is none).
// Members keep their order: the launcher shows the platforms in the order of
// the vendor's document.
nlohmann::ordered_json read_manifest(const std::filesystem::path& folder);
// Replaces the manifest in one step, so a request never reads half of it.
void write_manifest(const std::filesystem::path& folder, const nlohmann::ordered_json& manifest);

// Writes a file of the folder in one step (a temporary name, then a rename).
void replace_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace launcher::samples
