/*
 * Builds and writes the sample vendor's folder: package archives under the packages folder, the
 * platform manifest and the launcher update answer. publish_platform and publish_launcher_update
 * each zip their content and pass the archive to publish_package. publish_package stores the
 * archive and returns its address, SHA-256 digest, signature and size. Each caller then writes a
 * JSON document that names the package. Platform publishing reads, modifies and rewrites the
 * manifest through read_manifest and write_manifest. Every file goes through replace_file, so a
 * reader sees either the old whole file or the new one.
 */
#include "vendor_folder.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "package_signing.hpp"
#include "zip_writer.hpp"

#ifndef SAMPLE_VENDOR_BASE_URL
#error "SAMPLE_VENDOR_BASE_URL must name the sample vendor's address (tools/samples.cmake)"
#endif

namespace launcher::samples {

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode; a missing or unreadable file throws rather than answering
// an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// For example, "a-1.0.0.zip" gives "<base>/packages/a-1.0.0.zip", which matches the path where
// publish_package stores the file.
std::string package_url(const std::string& file_name) {
    return std::string(SAMPLE_VENDOR_BASE_URL) + "/" + PACKAGES_FOLDER + "/" + file_name;
}

// Writes the package into the folder and answers its address, digest,
// signature and size.
struct Published {
    std::string url, sha256, signature;
    int64_t size = 0;
};

Published publish_package(const fs::path& folder, const std::string& file_name, const std::string& bytes,
                          const fs::path& private_key_pem) {
    // The digest and signature below are computed from these in-memory bytes, not reread from
    // disk.
    replace_file(folder / PACKAGES_FOLDER / file_name, bytes);
    return Published{package_url(file_name), test::sha256_hex(bytes),
                     test::package_signature_with(bytes, private_key_pem), static_cast<int64_t>(bytes.size())};
}

ziptest::Entry zip_entry(std::string name, std::string data, uint16_t method) {
    ziptest::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

}  // namespace

// Matching is exact, so an unknown name or a case variant such as "Deflate" answers nullopt.
std::optional<Compression> compression_named(const std::string& name) {
    static const std::map<std::string, Compression> names{
        {"stored", Compression::stored}, {"deflate", Compression::deflate}, {"bzip2", Compression::bzip2},
        {"lzma", Compression::lzma},     {"zstd", Compression::zstd},       {"xz", Compression::xz},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

std::string client_exe_name(const std::string& id) { return id + "-seller.exe"; }

void replace_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    fs::path tmp = file;
    // The process id in the temporary name keeps two processes writing the same file from sharing
    // one temporary.
    tmp += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Throwing here, before the rename, means a failed write never replaces the existing file.
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
}

nlohmann::ordered_json read_manifest(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload makes a folder that can't be checked count as having no manifest
    // instead of throwing.
    if (!fs::exists(folder / MANIFEST_FILE, ec)) {
        // This default gives the first publish a valid document to add to.
        return {{"version", "1.0.0"}, {"platforms", nlohmann::ordered_json::object()}};
    }
    return nlohmann::ordered_json::parse(read_file(folder / MANIFEST_FILE));
}

void write_manifest(const fs::path& folder, const nlohmann::ordered_json& manifest) {
    replace_file(folder / MANIFEST_FILE, manifest.dump(2) + "\n");
}

nlohmann::json publish_platform(const fs::path& folder, const fs::path& client_binary, const fs::path& private_key_pem,
                                const PlatformRelease& release) {
    const std::string exe = client_exe_name(release.id);
    std::string settings = "platform=" + release.id + "\nversion=" + release.version + "\n";
    if (release.exits_at_once) settings += "exit_at_once=1\n";
    // The enum values are the ZIP method numbers, so the cast passes them straight through; for
    // example, deflate becomes 8.
    const auto method = static_cast<uint16_t>(release.compression);
    std::string zip = ziptest::build_zip({
        zip_entry(exe, read_file(client_binary), method),
        zip_entry(CLIENT_SETTINGS_FILE, settings, method),
    });
    // For example, id "alpha" with version "1.0.0" gives "alpha-1.0.0.zip", so republishing the
    // same version overwrites that file.
    Published package = publish_package(folder, release.id + "-" + release.version + ".zip", zip, private_key_pem);

    nlohmann::json entry = {
        {"exe", exe},
        {"version", release.version},
        {"downloadUrl", package.url},
        {"downloadUrls", {package.url}},
        {"sha256", package.sha256},
        {"signature", package.signature},
        {"size", package.size},
    };
    // When update_type is unset, the key is left out entirely rather than written as null.
    if (release.update_type) entry["updateType"] = *release.update_type;
    nlohmann::ordered_json manifest = read_manifest(folder);
    // ordered_json keeps insertion order: an existing id keeps its place and a new id is appended
    // last.
    manifest["platforms"][release.id] = entry;
    write_manifest(folder, manifest);
    return entry;
}

void withdraw_platform(const fs::path& folder, const std::string& id) {
    nlohmann::ordered_json manifest = read_manifest(folder);
    // Erasing an absent id leaves the platforms unchanged, but the manifest is still rewritten.
    manifest["platforms"].erase(id);
    write_manifest(folder, manifest);
}

nlohmann::json publish_launcher_update(const fs::path& folder, const fs::path& private_key_pem,
                                       const LauncherRelease& release) {
    std::string zip = ziptest::build_zip({
        zip_entry("install.sh", release.install_script, ziptest::DEFLATE),
    });
    Published package = publish_package(folder, "launcher_update-" + release.version + ".zip", zip, private_key_pem);
    nlohmann::json update = {
        {"hasUpdate", true},
        {"version", release.version},
        {"updateType", release.update_type},
        {"downloadUrl", package.url},
        {"sha256", package.sha256},
        {"signature", package.signature},
        {"fileSize", package.size},
        {"releaseNotes", "Sample launcher " + release.version},
    };
    // The whole update answer replaces any earlier one; there is no merging as with the manifest.
    replace_file(folder / LAUNCHER_UPDATE_FILE, update.dump(2) + "\n");
    return update;
}

}  // namespace launcher::samples
