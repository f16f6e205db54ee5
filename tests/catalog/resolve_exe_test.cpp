// Finding a platform's executable in fixture trees built on disk.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/resolve_exe.hpp"
#include "launcher_folder.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::LauncherFolderTest;

// push_exe_candidate appends the name, and also the name plus ".exe" unless it already ends in
// ".exe" in any ASCII case. It skips any candidate that equals one already in the list when ASCII
// case is ignored, and an empty name adds nothing. For example, "DOUDIAN-SELLER" adds itself and
// "DOUDIAN-SELLER.exe", so the later "doudian-seller.exe" is a duplicate. "tool.exe.bak" does not
// end in ".exe", so it gains one.
TEST(PushExeCandidate, AddsNameAndExeFormWithoutCaseDuplicates) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"plain name gives name and .exe form", {"client"}, {"client", "client.exe"}},
        {"name with .exe gives itself only", {"client.exe"}, {"client.exe"}},
        {"upper-case .EXE counts as .exe", {"Client.EXE", "client.exe"}, {"Client.EXE"}},
        {"empty hint adds nothing", {"", "doudian-seller.exe"}, {"doudian-seller.exe"}},
        {"hint equal to built-in name but for case", {"DOUDIAN-SELLER", "doudian-seller.exe"},
         {"DOUDIAN-SELLER", "DOUDIAN-SELLER.exe"}},
        {"both names kept when different", {"client", "other.exe"}, {"client", "client.exe", "other.exe"}},
        {"a backup name is not an exe", {"tool.exe.bak"}, {"tool.exe.bak", "tool.exe.bak.exe"}},
        // Only ASCII letters fold; other bytes must match exactly.
        {"non-ASCII letters do not fold", {"Ä.exe", "ä.exe"}, {"Ä.exe", "ä.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> list;
        for (const std::string& name : c.names) push_exe_candidate(list, name);
        EXPECT_EQ(list, c.expected);
    }
}

// In these cases a file name containing "unins" in any case (including "uninstall" and "uninst")
// or "卸载" counts as an uninstaller. Any other name, including an empty path, returns true.
TEST(IsNotUninstaller, JudgesTheLowerCasedFileName) {
    struct Case {
        std::string path;
        bool expected;
    };
    const Case cases[] = {
        {"/x/app.exe", true},
        {"/x/unins000.exe", false},
        {"/x/UNINS000.EXE", false},
        {"/x/UnInstall.exe", false},
        {"/x/Setup-Uninst.exe", false},
        {"/x/卸载程序.exe", false},
        {"/x/程序卸载.EXE", false},
        // Only the file name counts, not the folders above it.
        {"/uninstall/app.exe", true},
        // Invalid UTF-8 is replaced, the rest still compared.
        {"/x/UNINS\xff.exe", false},
        {"/x/app\xff.exe", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_not_uninstaller(c.path), c.expected);
    }
}

// The fixture adds nothing to LauncherFolderTest. It only gives these tests their own group name.
class ResolveExeTest : public LauncherFolderTest {};

// Each case is one fixture tree on disk plus the id and hint passed to resolve_platform_exe.
struct TreeCase {
    const char* what;
    std::string id;
    std::string hint;
    // Files (with sizes) and folders below the launcher folder.
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    std::vector<std::string> folders;
    // Relative to the launcher folder; nullopt for nothing found.
    std::optional<std::string> expected;
};

// "custom" is unknown to the built-in table, "doudian" is known as
// "doudian-seller.exe".
const TreeCase kTreeCases[] = {
    {"hint without .exe finds the .exe form", "custom", "client",
     {{"platforms/custom/client.exe", 1}}, {}, "platforms/custom/client.exe"},
    {"hint as given comes before its .exe form", "custom", "client",
     {{"platforms/custom/client", 1}, {"platforms/custom/client.exe", 1}}, {}, "platforms/custom/client"},
    {"hint with .exe", "custom", "client.exe", {{"platforms/custom/client.exe", 1}}, {},
     "platforms/custom/client.exe"},
    {"name match in a sub-folder ignores ASCII case", "custom", "client.exe",
     {{"platforms/custom/bin/CLIENT.EXE", 1}, {"platforms/custom/big.exe", 100}}, {},
     "platforms/custom/bin/CLIENT.EXE"},
    {"built-in name when the hint is empty", "doudian", "",
     {{"platforms/doudian/bin/doudian-seller.exe", 1}, {"platforms/doudian/big.exe", 100}}, {},
     "platforms/doudian/bin/doudian-seller.exe"},
    {"hint before built-in name", "doudian", "client",
     {{"platforms/doudian/doudian-seller.exe", 100}, {"platforms/doudian/sub/client.exe", 1}}, {},
     "platforms/doudian/sub/client.exe"},
    {"a hint beside the launcher beats a later candidate in the folder", "doudian", "client",
     {{"client.exe", 1}, {"platforms/doudian/doudian-seller.exe", 1}}, {}, "client.exe"},
    {"a folder named like the candidate counts in the platform folder", "custom", "client.exe",
     {{"platforms/custom/sub/client.exe", 1}}, {"platforms/custom/client.exe"},
     "platforms/custom/client.exe"},
    {"the recursive search matches files only", "custom", "client",
     {{"platforms/custom/b/client.exe", 1}, {"platforms/custom/big.exe", 100}}, {"platforms/custom/a/client"},
     "platforms/custom/b/client.exe"},
    {"two folder levels down is found", "custom", "client.exe",
     {{"platforms/custom/a/b/client.exe", 1}, {"platforms/custom/other.exe", 100}}, {},
     "platforms/custom/a/b/client.exe"},
    {"three folder levels down is not searched", "custom", "client.exe",
     {{"platforms/custom/a/b/c/client.exe", 1000}, {"platforms/custom/other.exe", 100}}, {},
     "platforms/custom/other.exe"},
    {"a folder's own file beats its sub-folders", "custom", "client.exe",
     {{"platforms/custom/a/0/client.exe", 1}, {"platforms/custom/a/client.exe", 1}}, {},
     "platforms/custom/a/client.exe"},
    {"the first listed sub-folder wins though its match is deeper", "custom", "client.exe",
     {{"platforms/custom/a/x/client.exe", 1}, {"platforms/custom/b/client.exe", 1}}, {},
     "platforms/custom/a/x/client.exe"},
    {"beside the launcher without a platform folder", "custom", "client", {{"client.exe", 1}}, {},
     "client.exe"},
    {"the platform folder beats the launcher folder", "custom", "client.exe",
     {{"client.exe", 1}, {"platforms/custom/x/client.exe", 1}}, {}, "platforms/custom/x/client.exe"},
    {"another platform's folder is not searched", "custom", "client.exe",
     {{"platforms/other/client.exe", 1}}, {}, std::nullopt},
    {"fall-back takes the largest non-uninstaller", "custom", "",
     {{"platforms/custom/unins000.exe", 4000}, {"platforms/custom/app.exe", 2000},
      {"platforms/custom/viewer.EXE", 2000}},
     {}, "platforms/custom/app.exe"},
    {"fall-back keeps the found order among equal sizes", "custom", "",
     {{"platforms/custom/unins000.exe", 4000}, {"platforms/custom/app.exe", 2000},
      {"platforms/custom/Viewer.EXE", 2000}},
     {}, "platforms/custom/Viewer.EXE"},
    {"fall-back searches sub-folders depth first", "custom", "",
     {{"platforms/custom/a/deep.exe", 50}, {"platforms/custom/b.exe", 50}, {"platforms/custom/c/small.exe", 5}},
     {}, "platforms/custom/a/deep.exe"},
    {"fall-back never takes uninstallers or backups", "custom", "nothing-here",
     {{"platforms/custom/UnInstall.exe", 5000}, {"platforms/custom/卸载程序.exe", 6000},
      {"platforms/custom/tool.exe.bak", 9000}, {"platforms/custom/.exe", 8000},
      {"platforms/custom/small.exe", 10}},
     {}, "platforms/custom/small.exe"},
    {"fall-back with only uninstallers finds nothing", "custom", "",
     {{"platforms/custom/unins000.exe", 10}, {"platforms/custom/卸载.exe", 10}}, {}, std::nullopt},
    {"fall-back finds nothing beyond three levels", "custom", "",
     {{"platforms/custom/a/b/c/app.exe", 10}, {"platforms/custom/readme.txt", 10}}, {}, std::nullopt},
    {"fall-back needs a platform folder", "custom", "", {{"app.exe", 10}}, {}, std::nullopt},
    {"an id that is not a plain name finds nothing", "..", "client.exe",
     {{"client.exe", 1}, {"platforms/client.exe", 1}}, {}, std::nullopt},
    {"a hint that is not a plain name is skipped", "custom", "../../client.exe",
     {{"client.exe", 1}, {"platforms/custom/app.exe", 1}}, {}, "platforms/custom/app.exe"},
};

// The cases show the search order. Candidates from the hint come before the built-in name. For
// each candidate, the platform folder platforms/<id> is checked first, and any entry there with
// that name counts, even a folder. Next come files up to two folder levels below it, where a
// folder's own files come before its sub-folders and sub-folders are taken in name order. Last
// comes the launcher folder itself. If no candidate matches, the largest .exe within the same
// depth that is not an uninstaller is taken. Ties go to the first one found.
TEST_F(ResolveExeTest, FindsTheExpectedFileInFixtureTrees) {
    for (const TreeCase& c : kTreeCases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty tree. Files left over from an earlier case could
        // otherwise win its search.
        fs::remove_all(base_);
        fs::create_directories(base_);
        for (const auto& [rel, size] : c.files) make_file(rel, size);
        // Folders are made after files. This lets a case put a folder where a candidate file name
        // is expected.
        for (const std::string& rel : c.folders) make_dir(rel);

        // An id or hint that is not a plain name is not used. An id of ".." finds nothing, even
        // where a matching file exists. A hint of "../../client.exe" is skipped, so the fall-back
        // picks app.exe.
        const std::optional<fs::path> found = resolve_platform_exe(base_, c.id, c.hint);
        if (c.expected) {
            ASSERT_TRUE(found.has_value());
            // The path is compared relative to base_, so the expected value does not depend on
            // where the fixture folder is.
            EXPECT_EQ(fs::relative(*found, base_), fs::path(*c.expected));
        } else {
            // The streamed message is only evaluated when the check fails, which is exactly when
            // found holds a value. So the dereference prints the unexpected path.
            EXPECT_FALSE(found.has_value()) << *found;
        }
    }
}

// Both helpers take the same depth. Depth 0 looks at nothing, 1 looks at the folder's own files,
// and each further level reaches one folder deeper. That is why three.exe, two folders down, needs
// depth 3. The search for "THREE.exe" succeeds there, which shows that name matching ignores ASCII
// case.
TEST_F(ResolveExeTest, SearchHelpersHonourTheirDepth) {
    make_file("p/one.exe");
    make_file("p/a/two.exe");
    make_file("p/a/b/three.exe");
    const fs::path folder = base_ / "p";
    struct Case {
        int depth;
        std::vector<std::string> collected;
    };
    const Case cases[] = {
        {0, {}},
        {1, {"one.exe"}},
        {2, {"two.exe", "one.exe"}},
        {3, {"three.exe", "two.exe", "one.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::vector<FoundExe> found;
        collect_exe_files(folder, c.depth, found);
        std::vector<std::string> names;
        for (const FoundExe& f : found) names.push_back(f.path.filename().string());
        // Depth first in name order: folder "a" before "one.exe", "b" before "two.exe".
        EXPECT_EQ(names, c.collected);
        EXPECT_EQ(find_file_recursive(folder, "THREE.exe", c.depth).has_value(), c.depth >= 3);
    }
    // A missing folder gives nothing, and so does a path that names a file rather than a folder.
    EXPECT_FALSE(find_file_recursive(base_ / "missing", "one.exe", 3));
    EXPECT_FALSE(find_file_recursive(folder / "one.exe", "one.exe", 3));
}

}  // namespace
}  // namespace launcher
