// Fetching the vendor manifest: the vendor API's base addresses in order,
// then the last good manifest cached in the per-user data folder, then
// "platforms.json" beside the executable. Never fails and never logs: when
// nothing usable is found the answer is no manifest.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "net/http_client.hpp"

namespace launcher {

inline constexpr const char* MANIFEST_PATH = "/web/platform/getManifest";
inline constexpr const char* MANIFEST_CACHE_FILE = "manifest-cache.json";
inline constexpr const char* FALLBACK_MANIFEST_FILE = "platforms.json";

// The vendor API server over https, the same server over http, then the
// loopback address; none ends with a slash.
std::vector<std::string> vendor_api_base_urls();

// One vendor API request: 3 s to connect, 5 s for the answer's head (from the
// start of the request), a further 5 s for the whole body.
HttpClientOptions vendor_api_client_options();

// Where the fetch looks; the defaults are the real places. Tests point the
// addresses at a loopback server and the folders at temporary ones.
struct ManifestSources {
    std::vector<std::string> base_urls = vendor_api_base_urls();
    // The per-user data folder (created when missing), asked when needed.
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // The folder of the running executable.
    std::function<std::optional<std::filesystem::path>()> launcher_dir;
    HttpClientOptions client = vendor_api_client_options();

    ManifestSources();
};

// An answer body is accepted as an envelope whose `data` has at least one
// platform, else as a bare manifest with at least one platform; the HTTP
// status is not looked at. nullopt when neither.
std::optional<PlatformManifest> accept_manifest_answer(std::string_view body_bytes);

std::optional<PlatformManifest> fetch_manifest();
std::optional<PlatformManifest> fetch_manifest(const ManifestSources& sources);

}  // namespace launcher
