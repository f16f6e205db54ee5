/*
 * Serves the built-in platform rows two ways: as a span in table order, and as three lookups by
 * id. Each lookup table is built once from kBuiltinPlatforms by taking one column through a member
 * pointer. look_up copies the found value out, so callers never hold a view into a table.
 */
#include "catalog/builtin_table.hpp"

#include <unordered_map>

namespace launcher {

namespace {

// The views in the tables point into these string literals, which live for the whole program, so
// no table entry can dangle.
constexpr BuiltinPlatform kBuiltinPlatforms[] = {
    {"doudian", "doudian-seller.exe", "抖店", "#7C3AED"},
    {"kuaishou", "kuaishou-seller.exe", "快手小店", "#7C3AED"},
    {"weidian", "weidian-seller.exe", "微店", "#06D6A0"},
    {"taobao", "taobao-seller.exe", "淘宝", "#FF4400"},
    {"xhs", "xhs-seller.exe", "小红书", "#22D3EE"},
    {"jd", "jd-seller.exe", "京东", "#FF6F00"},
    {"pdd", "pdd-seller.exe", "拼多多", "#FF6B6B"},
    {"alibaba", "alibaba-seller.exe", "1688", "#FF8C42"},
    {"youzan", "youzan-seller.exe", "有赞", "#EF4444"},
    {"channels", "channels-seller.exe", "视频号小店", "#EC4899"},
};

using Table = std::unordered_map<std::string_view, std::string_view>;

// Maps each row's id to the column named by `column`; emplace keeps the first row for a repeated
// id, so a later duplicate would be ignored.
Table build(std::string_view BuiltinPlatform::*column) {
    Table table;
    for (const BuiltinPlatform& p : kBuiltinPlatforms) table.emplace(p.id, p.*column);
    return table;
}

// Function-local statics: the first caller builds the table while any other
// first caller waits, and every later lookup reads it without a lock.
const Table& exe_names() {
    static const Table table = build(&BuiltinPlatform::exe_name);
    return table;
}

const Table& display_names() {
    static const Table table = build(&BuiltinPlatform::display_name);
    return table;
}

const Table& colors() {
    static const Table table = build(&BuiltinPlatform::color);
    return table;
}

// One hash lookup; the copy is made only on a hit.
std::optional<std::string> look_up(const Table& table, std::string_view id) {
    const auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return std::string(it->second);
}

}  // namespace

std::span<const BuiltinPlatform> builtin_platforms() { return kBuiltinPlatforms; }

std::optional<std::string> builtin_exe_name(std::string_view id) { return look_up(exe_names(), id); }

std::optional<std::string> builtin_display_name(std::string_view id) {
    return look_up(display_names(), id);
}

std::optional<std::string> builtin_color(std::string_view id) { return look_up(colors(), id); }

}  // namespace launcher
