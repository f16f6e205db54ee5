#include "catalog/manifest_fetch.hpp"

#include <atomic>

#include "base/utf8.hpp"
#include "catalog/data_dir.hpp"
#include "catalog/json_strict.hpp"
#include "os/file.hpp"
#include "os/os.hpp"

#ifndef LAUNCHER_VENDOR_API_HOST
#error "LAUNCHER_VENDOR_API_HOST must name the vendor API server (a CMake cache option)"
#endif

namespace launcher {

namespace fs = std::filesystem;

namespace {

bool has_platforms(const PlatformManifest& manifest) {
    return manifest.platforms && !manifest.platforms->empty();
}

// The whole file as text when it exists, is a regular file, reads and is
// valid UTF-8. Anything else (a folder or a named pipe of that name included)
// is nothing, so the caller moves on.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = os::read_whole_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Replaces the cache in one step, through a file of its own in the same
// folder: two fetches may run at once, and a reader must never see half a
// cache, nor a power cut leave an empty one. Failures are dropped; the
// fetched manifest is answered regardless.
void write_cache(const fs::path& folder, const PlatformManifest& manifest) {
    static std::atomic<unsigned> counter{0};
    const fs::path temp = folder / (std::string(MANIFEST_CACHE_FILE) + ".tmp-" + std::to_string(os::current_process_id()) +
                                    "-" + std::to_string(counter.fetch_add(1)));
    (void)os::replace_file(folder / MANIFEST_CACHE_FILE, temp, write_platform_manifest(manifest));
}

std::optional<fs::path> executable_folder() {
    auto exe = os::executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

}  // namespace

std::vector<std::string> vendor_api_base_urls() {
    const std::string host = LAUNCHER_VENDOR_API_HOST;
    return {"https://" + host, "http://" + host, "http://127.0.0.1"};
}

HttpClientOptions vendor_api_client_options() {
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(3);
    options.head_timeout = std::chrono::seconds(5);
    options.body_timeout = std::chrono::seconds(5);
    options.read_timeout.reset();
    return options;
}

ManifestSources::ManifestSources() : data_dir(&launcher::data_dir), launcher_dir(&executable_folder) {}

std::optional<PlatformManifest> accept_manifest_answer(std::string_view body_bytes) {
    const std::string text = decode_utf8_lossy(body_bytes);
    if (auto wrapped = read_wrapped_response(text); wrapped && wrapped->data && has_platforms(*wrapped->data)) {
        return std::move(wrapped->data);
    }
    if (auto bare = read_platform_manifest(text); bare && has_platforms(*bare)) return bare;
    return std::nullopt;
}

std::optional<PlatformManifest> fetch_manifest() { return fetch_manifest(ManifestSources{}); }

std::optional<PlatformManifest> fetch_manifest(const ManifestSources& sources) {
    for (const auto& base : sources.base_urls) {
        auto client = make_http_client(sources.client);
        if (!client) continue;
        auto answer = fetch_text(*client, base + MANIFEST_PATH);
        if (!answer) continue;
        auto manifest = accept_manifest_answer(answer->body);
        if (!manifest) continue;
        if (auto folder = sources.data_dir ? sources.data_dir() : std::nullopt) {
            write_cache(*folder, *manifest);
        }
        return manifest;
    }

    if (auto folder = sources.data_dir ? sources.data_dir() : std::nullopt) {
        if (auto text = read_utf8_file(*folder / MANIFEST_CACHE_FILE)) {
            if (auto cached = read_platform_manifest(*text); cached && has_platforms(*cached)) return cached;
        }
    }
    if (auto folder = sources.launcher_dir ? sources.launcher_dir() : std::nullopt) {
        if (auto text = read_utf8_file(*folder / FALLBACK_MANIFEST_FILE)) {
            if (auto local = read_platform_manifest(*text)) return local;
        }
    }
    return std::nullopt;
}

}  // namespace launcher
