/*
 * Opens the per-user log file and installs it as the process's log sink, or clears the sink when
 * no file can be opened. The file is held by a shared_ptr that the sink captures, so it stays open
 * while any copy of the sink exists.
 */
#include "core/log_file.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/log.hpp"
#include "os/file.hpp"
#include "os/os.hpp"

namespace launcher {

void init_log() {
    std::shared_ptr<os::AppendFile> file;
    if (auto dir = os::user_data_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (!ec || std::filesystem::is_directory(*dir)) {
            auto opened = os::open_append(*dir / "launcher.log");
            if (opened) file = std::make_shared<os::AppendFile>(std::move(opened.value()));
        }
    }
    if (!file) {
        set_log_sink({});
        return;
    }
    set_log_sink([file](std::string_view line) { file->append(line); });
}

}  // namespace launcher
