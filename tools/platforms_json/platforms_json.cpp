// Build step: writes the page build's "platforms.json", a manifest-shaped
// list of the built-in platforms, from the built-in table itself so the two
// can never disagree.
//
//   launcher_platforms_json <output file>
//
// The output is only rewritten when its content changes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/builtin_table.hpp"
#include "tools/common/write_if_changed.hpp"

namespace {

constexpr const char* MANIFEST_VERSION = "1.0.0";

std::string manifest_text() {
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (const launcher::BuiltinPlatform& p : launcher::builtin_platforms()) {
        platforms[std::string(p.id)] = {
            {"name", std::string(p.display_name)},
            {"exe", std::string(p.exe_name)},
            {"color", std::string(p.color)},
        };
    }
    nlohmann::ordered_json manifest = {{"version", MANIFEST_VERSION}, {"platforms", std::move(platforms)}};
    return manifest.dump(2) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: launcher_platforms_json <output file>\n";
        return 2;
    }
    std::string error = launcher::tools::write_if_changed(argv[1], manifest_text());
    if (!error.empty()) {
        std::cerr << "launcher_platforms_json: " << error << "\n";
        return 1;
    }
    return 0;
}
