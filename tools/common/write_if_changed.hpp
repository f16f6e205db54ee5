// Shared by the build tools: a generated file is replaced only when its
// content changes, so an unchanged input rebuilds nothing after it, and never
// left half-written, so an interrupted build cannot leave a truncated source.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace launcher::tools {

inline bool read_whole_file(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Answers an error text, empty on success.
inline std::string write_if_changed(const std::filesystem::path& output, const std::string& text) {
    std::string existing;
    if (read_whole_file(output, existing) && existing == text) return {};
    std::error_code ec;
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
    std::filesystem::path temp = output;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return "cannot write " + temp.string();
    }
    std::filesystem::rename(temp, output, ec);
    if (ec) return "cannot write " + output.string() + ": " + ec.message();
    return {};
}

}  // namespace launcher::tools
