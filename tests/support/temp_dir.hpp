// A fresh folder of one test's own under the temporary folder, removed with
// everything in it afterwards (also where a test took permissions away).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace launcher::test {

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pattern ends up
    // holding the unique name.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rwx is added to each real directory as it is visited, before the iterator descends
        // into it. Without that, folders a test made unreadable could not be entered or emptied.
        // Errors only end the walk, so the destructor never throws.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Symlinks are skipped so that no directory outside the tree gets its permissions
            // changed.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
        }
        // The root needs the same bits before remove_all can delete the entries in it.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace launcher::test
