// The compiled-in platform table.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalog/builtin_table.hpp"

namespace launcher {
namespace {

// The ids in table order with the colour each row must carry.
struct Row {
    // Each id is the key passed to every lookup, and the test requires it to be made only of
    // lowercase ASCII letters.
    const char* id;
    // The colour is compared to builtin_color's answer exactly as written, so upper and lower case
    // hex digits count as different.
    const char* color;
};
constexpr Row kRows[] = {
    {"doudian", "#7C3AED"}, {"kuaishou", "#7C3AED"}, {"weidian", "#06D6A0"}, {"taobao", "#FF4400"},
    {"xhs", "#22D3EE"},     {"jd", "#FF6F00"},       {"pdd", "#FF6B6B"},     {"alibaba", "#FF8C42"},
    {"youzan", "#EF4444"},  {"channels", "#EC4899"},
};

// Counts UTF-8 characters by counting every byte that is not a continuation byte (top bits 10).
// For example, a three-byte character adds 1, not 3.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Rejects names that could not safely be a single file name: empty, "." or "..", any control byte
// below 32, or any path separator, colon, wildcard, quote, angle bracket or pipe character.
bool is_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

TEST(BuiltinTable, EveryRowHasWellFormedValues) {
    std::size_t chinese_names = 0;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.id);
        const std::string id = row.id;
        EXPECT_TRUE(is_plain_name(id));
        for (const char c : id) EXPECT_TRUE(c >= 'a' && c <= 'z');

        const auto exe = builtin_exe_name(id);
        ASSERT_TRUE(exe);
        EXPECT_TRUE(is_plain_name(*exe));
        EXPECT_TRUE(exe->ends_with(".exe"));

        const auto name = builtin_display_name(id);
        ASSERT_TRUE(name);
        // Limits are in characters, not bytes, so a name of two three-byte characters (6 bytes)
        // passes.
        EXPECT_GE(code_points(*name), 2u);
        EXPECT_LE(code_points(*name), 6u);
        // A name counts here when it has more bytes than characters, that is, when it holds any
        // multi-byte character.
        chinese_names += name->size() > code_points(*name);

        EXPECT_EQ(builtin_color(id), row.color);
    }
    // With ten rows this needs at least six such names.
    EXPECT_GT(chinese_names, std::size(kRows) / 2);
}

TEST(BuiltinTable, UnknownIdsFindNothing) {
    // Lookups must match exactly: case variants, a trailing space, the empty id and non-platform
    // ids all find nothing.
    for (const char* id : {"launcher", "TAOBAO", "Taobao", "taobao ", "", "unknown"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(builtin_exe_name(id));
        EXPECT_FALSE(builtin_display_name(id));
        EXPECT_FALSE(builtin_color(id));
    }
}

// Eight threads are released together so their first lookups race. Each row gives three hits per
// thread, so the total must be 8 × 3 × 10 = 240.
TEST(BuiltinTable, FirstLookupsFromManyThreadsSeeEveryRow) {
    std::atomic<bool> go{false};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (const Row& row : kRows) {
                found += builtin_exe_name(row.id).has_value() + builtin_display_name(row.id).has_value() +
                         builtin_color(row.id).has_value();
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 8 * 3 * static_cast<int>(std::size(kRows)));
}

}  // namespace
}  // namespace launcher
