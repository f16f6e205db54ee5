/*
 * Reads the vendor's JSON documents (the manifest, the wrapped manifest, and the bare or wrapped
 * update answer) and writes the manifest cache, the update result and the platform rows as JSON.
 * Reading has two stages: json_strict::parse_document checks the text against a Shape and builds a
 * tree, then record_fields gives one slot per key. Slot i always pairs with key i of the key array
 * and with shape i of the field array. Any failing field or nested record makes the whole reader
 * answer nullopt. The writers add fixed keys in a fixed order and never fail.
 */
#include "catalog/records.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "catalog/json_strict.hpp"

namespace launcher {

namespace {

using json_strict::Value;

using json_strict::kScalar;
using json_strict::kTextList;
using json_strict::Shape;

// The index of each key here is the slot index that read_manifest_entry reads (s[0] is name … s[9]
// is color) and the shape index in kEntryFields, so all three must be reordered together.
constexpr std::array<std::string_view, 10> kEntryKeys = {
    "name", "exe", "version", "downloadUrl", "downloadUrls",
    "sha256", "signature", "size", "updateType", "color"};
constexpr std::array<std::string_view, 2> kManifestKeys = {"version", "platforms"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"data", "code"};
// Snake-case and camel-case spellings each take their own index, and read_update_inner reads
// s[0]..s[12] in exactly this order, so both spellings of one value survive side by side.
constexpr std::array<std::string_view, 13> kUpdateKeys = {
    "has_update", "hasUpdate", "version", "download_url", "downloadUrl",
    "sha256", "signature", "update_type", "updateType", "file_size",
    "fileSize", "release_notes", "releaseNotes"};

// What each document can hold, for the tree builder (see Shape).
constexpr std::array<const Shape*, 10> kEntryFields = {
    &kScalar, &kScalar, &kScalar, &kScalar, &kTextList, &kScalar, &kScalar, &kScalar, &kScalar, &kScalar};
// The entry record lists its keys. kPlatformsShape is a map instead: its members may have any
// name, and each value must fit kEntryShape.
constexpr Shape kEntryShape{Shape::Kind::record, kEntryKeys, kEntryFields};
constexpr Shape kPlatformsShape{Shape::Kind::map, {}, {}, &kEntryShape};
constexpr std::array<const Shape*, 2> kManifestFields = {&kScalar, &kPlatformsShape};
constexpr Shape kManifestShape{Shape::Kind::record, kManifestKeys, kManifestFields};
// The data and code shapes follow the order of kEnvelopeKeys, so data may hold a whole manifest
// while code stays a scalar.
constexpr std::array<const Shape*, 2> kWrappedFields = {&kManifestShape, &kScalar};
constexpr Shape kWrappedShape{Shape::Kind::record, kEnvelopeKeys, kWrappedFields};
constexpr std::array<const Shape*, 13> kUpdateFields = {
    &kScalar, &kScalar, &kScalar, &kScalar, &kScalar, &kScalar, &kScalar,
    &kScalar, &kScalar, &kScalar, &kScalar, &kScalar, &kScalar};
constexpr Shape kUpdateShape{Shape::Kind::record, kUpdateKeys, kUpdateFields};
constexpr std::array<const Shape*, 2> kWrapFields = {&kUpdateShape, &kScalar};
constexpr Shape kWrapShape{Shape::Kind::record, kEnvelopeKeys, kWrapFields};

// ---- reading ----

std::optional<ManifestEntry> read_manifest_entry(const Value& record) {
    // The slots come from the keys in kEntryKeys, in that order. A key missing from the record is
    // handled by the optional readers below, which leave the field absent.
    const auto f = json_strict::record_fields(record, kEntryKeys);
    if (!f) return std::nullopt;
    const auto& s = *f;
    ManifestEntry e;
    // The && chain stops at the first field of the wrong kind, and then the half-filled entry is
    // discarded.
    const bool ok = json_strict::read_optional_text(s[0], e.name) &&
                    json_strict::read_optional_text(s[1], e.exe) &&
                    json_strict::read_optional_text(s[2], e.version) &&
                    json_strict::read_optional_text(s[3], e.download_url) &&
                    json_strict::read_text_list(s[4], e.download_urls) &&
                    json_strict::read_optional_text(s[5], e.sha256) &&
                    json_strict::read_optional_text(s[6], e.signature) &&
                    json_strict::read_optional_i64(s[7], e.size) &&
                    json_strict::read_optional_i32(s[8], e.update_type) &&
                    json_strict::read_optional_text(s[9], e.color);
    if (!ok) return std::nullopt;
    return e;
}

// `platforms`: only an object; null is absent; each member is an entry
// (never null). The platforms keep the document's order; a repeated id keeps
// the later entry in the place where the id first came, as JSON.parse does.
bool read_platform_map(const Value* slot, std::optional<PlatformMap>& out) {
    // The map is cleared first, so a failed read or an absent platforms key never leaves a map
    // from an earlier call in `out`.
    out.reset();
    // A missing or null platforms gives an absent map, while "{}" reaches the loop and gives a
    // present empty map.
    if (slot == nullptr || slot->kind == Value::Kind::null) return true;
    if (slot->kind != Value::Kind::object) return false;
    PlatformMap map;
    map.reserve(slot->members.size());
    // Where each id stands in `map`; the names it views live in `slot`.
    std::unordered_map<std::string_view, std::size_t> place;
    for (const json_strict::Member& m : slot->members) {
        auto entry = read_manifest_entry(m.value);
        if (!entry) return false;
        // With members a, b, a, the map `place` becomes {a:0, b:1}. The third member finds a at 0
        // and replaces its entry, so the result is [a (second entry), b].
        const auto [at, first] = place.try_emplace(m.name, map.size());
        if (first) {
            map.push_back(ManifestPlatform{m.name, std::move(*entry)});
        } else {
            map[at->second].entry = std::move(*entry);
        }
    }
    out = std::move(map);
    return true;
}

// Reads the manifest's two fields, version then platforms, from a record already checked against
// kManifestShape. It is used both for a bare manifest and for the data of an envelope.
std::optional<PlatformManifest> read_manifest_record(const Value& record) {
    const auto f = json_strict::record_fields(record, kManifestKeys);
    if (!f) return std::nullopt;
    PlatformManifest m;
    if (!json_strict::read_optional_text((*f)[0], m.version)) return std::nullopt;
    if (!read_platform_map((*f)[1], m.platforms)) return std::nullopt;
    return m;
}

// Fills each of the thirteen fields from the slot under its exact key. When both has_update and
// hasUpdate appear, both are kept.
std::optional<Inner> read_update_inner(const Value& record) {
    const auto f = json_strict::record_fields(record, kUpdateKeys);
    if (!f) return std::nullopt;
    const auto& s = *f;
    Inner a;
    const bool ok = json_strict::read_optional_bool(s[0], a.has_update) &&
                    json_strict::read_optional_bool(s[1], a.hasUpdate) &&
                    json_strict::read_optional_text(s[2], a.version) &&
                    json_strict::read_optional_text(s[3], a.download_url) &&
                    json_strict::read_optional_text(s[4], a.downloadUrl) &&
                    json_strict::read_optional_text(s[5], a.sha256) &&
                    json_strict::read_optional_text(s[6], a.signature) &&
                    json_strict::read_optional_i32(s[7], a.update_type) &&
                    json_strict::read_optional_i32(s[8], a.updateType) &&
                    json_strict::read_optional_i64(s[9], a.file_size) &&
                    json_strict::read_optional_i64(s[10], a.fileSize) &&
                    json_strict::read_optional_text(s[11], a.release_notes) &&
                    json_strict::read_optional_text(s[12], a.releaseNotes);
    if (!ok) return std::nullopt;
    return a;
}

// A nested record: null or missing leaves it absent.
template <typename T, typename ReadRecord>
bool read_optional_record(const Value* slot, std::optional<T>& out, ReadRecord read) {
    // The output is reset here for the same reason as in read_platform_map: a false result never
    // leaves old data.
    out.reset();
    if (slot == nullptr || slot->kind == Value::Kind::null) return true;
    // If the nested record does not read, the whole envelope fails, rather than taking data as
    // absent.
    auto record = read(*slot);
    if (!record) return false;
    out = std::move(*record);
    return true;
}

// ---- writing ----

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes two spaces per level, then the quoted key and ": ". The value follows on the same line.
void append_key(std::string& out, int level, std::string_view key) {
    append_indent(out, level);
    json_strict::append_string(out, key);
    out += ": ";
}

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
    if (v) {
        json_strict::append_string(out, *v);
    } else {
        out += "null";
    }
}

// std::to_string writes int32 and int64 values as bare JSON numbers. An absent value is written as
// null, never as 0.
template <typename Int>
void append_optional_int(std::string& out, const std::optional<Int>& v) {
    if (v) {
        out += std::to_string(*v);
    } else {
        out += "null";
    }
}

// The opening brace follows the key on its own line. Fields go at level+1 and the closing brace at
// level. For example, at level 2 the fields are indented 6 spaces and the brace 4.
void append_entry_pretty(std::string& out, int level, const ManifestEntry& e) {
    const int inner = level + 1;
    out += "{\n";
    append_key(out, inner, "name");
    append_optional_text(out, e.name);
    out += ",\n";
    append_key(out, inner, "exe");
    append_optional_text(out, e.exe);
    out += ",\n";
    append_key(out, inner, "version");
    append_optional_text(out, e.version);
    out += ",\n";
    append_key(out, inner, "downloadUrl");
    append_optional_text(out, e.download_url);
    out += ",\n";
    append_key(out, inner, "downloadUrls");
    // An empty list is written inline as "[]". Otherwise each URL goes on its own line at inner+1,
    // with commas only between URLs.
    if (e.download_urls.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < e.download_urls.size(); ++i) {
            if (i != 0) out += ",\n";
            append_indent(out, inner + 1);
            json_strict::append_string(out, e.download_urls[i]);
        }
        out += "\n";
        append_indent(out, inner);
        out += "]";
    }
    out += ",\n";
    append_key(out, inner, "sha256");
    append_optional_text(out, e.sha256);
    out += ",\n";
    append_key(out, inner, "signature");
    append_optional_text(out, e.signature);
    out += ",\n";
    append_key(out, inner, "size");
    append_optional_int(out, e.size);
    out += ",\n";
    append_key(out, inner, "updateType");
    append_optional_int(out, e.update_type);
    out += ",\n";
    append_key(out, inner, "color");
    append_optional_text(out, e.color);
    out += "\n";
    append_indent(out, level);
    out += "}";
}

// Only the first key of an object passes first=true, which leaves out the leading comma.
void append_compact_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) out.push_back(',');
    json_strict::append_string(out, key);
    out.push_back(':');
}

}  // namespace

// A text that does not fit kManifestShape fails in parse_document, before any field is read.
std::optional<PlatformManifest> read_platform_manifest(std::string_view json) {
    const auto doc = json_strict::parse_document(json, kManifestShape);
    if (!doc) return std::nullopt;
    return read_manifest_record(*doc);
}

std::optional<WrappedResponse> read_wrapped_response(std::string_view json) {
    const auto doc = json_strict::parse_document(json, kWrappedShape);
    if (!doc) return std::nullopt;
    // The root is split into data and code with the same envelope keys that kWrappedShape was
    // built from.
    const auto f = json_strict::record_fields(*doc, kEnvelopeKeys);
    if (!f) return std::nullopt;
    WrappedResponse w;
    // If data is missing or null, w.data stays empty and the result is still valid. Only a data
    // record that fails to read rejects the whole response.
    if (!read_optional_record((*f)[0], w.data, read_manifest_record)) return std::nullopt;
    if (!json_strict::read_optional_i32((*f)[1], w.code)) return std::nullopt;
    return w;
}

std::optional<Raw> read_update_raw(std::string_view json) {
    const auto doc = json_strict::parse_document(json, kUpdateShape);
    if (!doc) return std::nullopt;
    return read_update_inner(*doc);
}

std::optional<Wrap> read_update_wrap(std::string_view json) {
    const auto doc = json_strict::parse_document(json, kWrapShape);
    if (!doc) return std::nullopt;
    const auto f = json_strict::record_fields(*doc, kEnvelopeKeys);
    if (!f) return std::nullopt;
    Wrap w;
    if (!read_optional_record((*f)[0], w.data, read_update_inner)) return std::nullopt;
    if (!json_strict::read_optional_i32((*f)[1], w.code)) return std::nullopt;
    return w;
}

// Platforms is written as null when absent, "{}" when present but empty, and otherwise one member
// per platform in map order, with its key indented at level 2.
std::string write_platform_manifest(const PlatformManifest& manifest) {
    std::string out = "{\n";
    append_key(out, 1, "version");
    append_optional_text(out, manifest.version);
    out += ",\n";
    append_key(out, 1, "platforms");
    if (!manifest.platforms) {
        out += "null";
    } else if (manifest.platforms->empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [id, entry] : *manifest.platforms) {
            if (!first) out += ",\n";
            first = false;
            append_key(out, 2, id);
            append_entry_pretty(out, 2, entry);
        }
        out += "\n";
        append_indent(out, 1);
        out += "}";
    }
    // The closing brace ends the text with no line break after it.
    out += "\n}";
    return out;
}

// Every string is quoted even when empty, and the numbers are unquoted. For example, a default
// UpdateInfo gives
// {"hasUpdate":false,"version":"","updateType":3,…,"fileSize":0,"releaseNotes":""}.
std::string write_update_info(const UpdateInfo& info) {
    std::string out = "{";
    append_compact_key(out, "hasUpdate", true);
    out += info.has_update ? "true" : "false";
    append_compact_key(out, "version");
    json_strict::append_string(out, info.version);
    append_compact_key(out, "updateType");
    out += std::to_string(info.update_type);
    append_compact_key(out, "downloadUrl");
    json_strict::append_string(out, info.download_url);
    append_compact_key(out, "sha256");
    json_strict::append_string(out, info.sha256);
    append_compact_key(out, "signature");
    json_strict::append_string(out, info.signature);
    append_compact_key(out, "fileSize");
    out += std::to_string(info.file_size);
    append_compact_key(out, "releaseNotes");
    json_strict::append_string(out, info.release_notes);
    out += "}";
    return out;
}

// Appends to `out` without any separator before the object. Commas between rows are added by
// write_platform_views.
void write_platform_view(std::string& out, const PlatformView& row) {
    out.push_back('{');
    append_compact_key(out, "key", true);
    json_strict::append_string(out, row.key);
    append_compact_key(out, "name");
    json_strict::append_string(out, row.name);
    append_compact_key(out, "exeName");
    json_strict::append_string(out, row.exe_name);
    append_compact_key(out, "color");
    json_strict::append_string(out, row.color);
    append_compact_key(out, "remoteVersion");
    json_strict::append_string(out, row.remote_version);
    append_compact_key(out, "installedVersion");
    json_strict::append_string(out, row.installed_version);
    append_compact_key(out, "downloadUrl");
    json_strict::append_string(out, row.download_url);
    append_compact_key(out, "downloadUrls");
    out.push_back('[');
    for (std::size_t i = 0; i < row.download_urls.size(); ++i) {
        if (i != 0) out.push_back(',');
        json_strict::append_string(out, row.download_urls[i]);
    }
    out.push_back(']');
    append_compact_key(out, "sha256");
    json_strict::append_string(out, row.sha256);
    append_compact_key(out, "signature");
    json_strict::append_string(out, row.signature);
    append_compact_key(out, "size");
    out += std::to_string(row.size);
    append_compact_key(out, "updateType");
    out += std::to_string(row.update_type);
    append_compact_key(out, "state");
    json_strict::append_string(out, row.state);
    append_compact_key(out, "pid");
    out += std::to_string(row.pid);
    append_compact_key(out, "downloadPercent");
    out += std::to_string(row.download_percent);
    out.push_back('}');
}

// Two rows give "[{…},{…}]" and no rows give "[]". The output keeps the order of `rows`.
std::string write_platform_views(const std::vector<PlatformView>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_platform_view(out, rows[i]);
    }
    out.push_back(']');
    return out;
}

PlatformView clone_platform_view(const PlatformView& row) {
    // Every member is a value type, so a copy shares no storage with `row`.
    return PlatformView(row);
}

}  // namespace launcher
