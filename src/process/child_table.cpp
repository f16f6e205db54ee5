/*
 * Keeps the table of started platform clients in step with their processes. Queries poll a record
 * under the table's mutex and erase it once it no longer runs. Stopping extracts the record and
 * kills its tree, and spawning answers a live client's id or starts a new process and stores its
 * handle. The mutex is taken afresh by each operation and is not held while the executable is
 * resolved or started. is_platform_running takes the lock itself, so no caller may already hold
 * it.
 */
#include "process/child_table.hpp"

#include <utility>

#include "catalog/platform_list.hpp"
#include "catalog/resolve_exe.hpp"

namespace launcher {

bool is_platform_running(ChildProcessTable& table, const std::string& id) {
    std::lock_guard lock(table.mutex);
    auto it = table.children.find(id);
    if (it == table.children.end()) return false;
    if (it->second.process.poll() == os::ChildProcess::Status::running) return true;
    // Both exited and unknown lead here, so a record that can no longer be tested is forgotten as
    // well.
    table.children.erase(it);
    return false;
}

std::vector<std::string> running_platform_ids(ChildProcessTable& table) {
    // The ids are copied under the lock and tested after it is released, because
    // is_platform_running locks the same std::mutex, which would be locked twice if the test ran
    // inside this block.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(table.mutex);
        ids.reserve(table.children.size());
        for (const auto& [id, record] : table.children) ids.push_back(id);
    }
    std::vector<std::string> running;
    for (auto& id : ids) {
        if (is_platform_running(table, id)) running.push_back(std::move(id));
    }
    return running;
}

std::optional<uint32_t> platform_pid(ChildProcessTable& table, const std::string& id) {
    std::lock_guard lock(table.mutex);
    auto it = table.children.find(id);
    if (it == table.children.end()) return std::nullopt;
    return it->second.process.pid();
}

void stop_platform_process(ChildProcessTable& table, const std::string& id, std::chrono::milliseconds wait) {
    std::lock_guard lock(table.mutex);
    // extract takes the node out of the map but keeps the record alive in `node`, so the handle
    // can still be awaited; the handle is dropped when the function returns.
    auto node = table.children.extract(id);
    if (node.empty()) return;
    os::ChildProcess& process = node.mapped().process;
    // The tree is killed first so that the bounded wait normally sees the client exit.
    taskkill_pid(process.pid());
    // A client that outlasts the wait is dropped with the record; it is reaped
    // in the background whenever it ends.
    process.wait_for(wait);
}

Result<uint32_t> spawn_platform(ChildProcessTable& table, const std::filesystem::path& base_dir,
                                const std::string& exe_name, const std::string& id, uint16_t port) {
    if (is_platform_running(table, id)) {
        // The running check and this lookup take the lock separately, so the record is looked up
        // again; if it went away in between, a new client is started below.
        std::lock_guard lock(table.mutex);
        auto it = table.children.find(id);
        if (it != table.children.end()) return it->second.process.pid();
    }

    auto exe = resolve_platform_exe(base_dir, id, exe_name);
    if (!exe) {
        // Resolution failed, so the error names the platform folder rather than a file.
        auto folder = base_dir / "platforms" / id;
        return Error{"未找到 " + exe_name + ": 路径 " + folder.string() + " 不存在"};
    }

    auto started = os::start_process(*exe, {"--platform=" + id, "--launcher-port=" + std::to_string(port)});
    if (!started.ok()) {
        return Error{"启动 " + exe_name + " 失败: " + started.error() + " (路径: " + exe->string() + ")"};
    }

    // The id is read before the handle is moved into the table.
    uint32_t pid = started.value().pid();
    ChildRecord replaced;
    {
        std::lock_guard lock(table.mutex);
        // operator[] creates an empty record when the id has none, so the slot is filled in either
        // case.
        auto& record = table.children[id];
        // The record stored before (if any) is dropped after the lock is
        // released; its process goes on running.
        replaced = std::move(record);
        record.process = std::move(started.value());
    }
    return pid;
}

Result<uint32_t> launch_platform_job(std::filesystem::path base_dir, std::string exe_name, std::string id,
                                     std::shared_ptr<ChildProcessTable> table, uint16_t port) {
    return spawn_platform(*table, base_dir, exe_name, id, port);
}

void taskkill_pid(uint32_t pid) { os::kill_process_tree(pid); }

void taskkill_image(const std::filesystem::path& base_dir, const std::string& id, const std::string& name) {
    // Any other id could name a folder that is not one platform's own.
    if (!is_plain_name(id)) return;
    os::kill_processes_by_image(base_dir / "platforms" / id, name);
}

}  // namespace launcher
