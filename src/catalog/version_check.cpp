/*
 * Asks the vendor addresses in turn whether a newer launcher exists and turns the first accepted
 * answer body into an `UpdateInfo`. A body is decoded lossily, read as a wrapped answer first and
 * as a bare one second, and each field is merged from its snake-case key, then its camel-case key,
 * then the default.
 */
#include "catalog/version_check.hpp"

#include "catalog/manifest_fetch.hpp"

namespace launcher {

namespace {

// Returns the first present optional, so a present empty text in `first` still beats `second`.
template <class T>
T pick(const std::optional<T>& first, const std::optional<T>& second, T fallback) {
    if (first) return *first;
    if (second) return *second;
    return fallback;
}

}  // namespace

UpdateInfo merge_update_answer(const UpdateAnswer& a) {
    const UpdateInfo defaults;
    UpdateInfo info;
    info.has_update = pick(a.has_update, a.hasUpdate, defaults.has_update);
    // Fields without a camel-case twin pass an empty optional, leaving only the snake-case value
    // or the default.
    info.version = pick(a.version, std::optional<std::string>{}, defaults.version);
    info.update_type = pick(a.update_type, a.updateType, defaults.update_type);
    info.download_url = pick(a.download_url, a.downloadUrl, defaults.download_url);
    info.sha256 = pick(a.sha256, std::optional<std::string>{}, defaults.sha256);
    info.signature = pick(a.signature, std::optional<std::string>{}, defaults.signature);
    info.file_size = pick(a.file_size, a.fileSize, defaults.file_size);
    info.release_notes = pick(a.release_notes, a.releaseNotes, defaults.release_notes);
    return info;
}

std::optional<UpdateInfo> accept_update_answer(std::string_view body_bytes) {
    const std::string text = decode_utf8_lossy(body_bytes);
    if (auto wrap = read_update_wrap(text); wrap && wrap->data) return merge_update_answer(*wrap->data);
    if (auto raw = read_update_raw(text)) {
        UpdateInfo info = merge_update_answer(*raw);
        if (info.has_update) return info;
    }
    return std::nullopt;
}

UpdateInfo check_launcher_version(const std::string& current_version) {
    return check_launcher_version(current_version, vendor_api_base_urls(), vendor_api_client_options());
}

UpdateInfo check_launcher_version(const std::string& current_version,
                                  const std::vector<std::string>& base_urls,
                                  const HttpClientOptions& client_options) {
    for (const auto& base : base_urls) {
        // A fresh client per address; one that cannot be built skips only that address.
        auto client = make_http_client(client_options);
        if (!client) continue;
        // The version goes into the address as it is; the client only
        // percent-encodes what an address cannot carry (a blank, for one).
        auto answer = fetch_text(*client, base + CHECK_VERSION_PATH + current_version);
        if (!answer) continue;
        if (auto info = accept_update_answer(answer->body)) return *info;
    }
    // Reached when the list is empty or no address gave an accepted answer.
    return UpdateInfo{};
}

}  // namespace launcher
