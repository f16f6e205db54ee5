// The platform clients the launcher started itself, one per platform id.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace launcher {

struct ChildRecord {
    int pid = 0;
};

struct ChildProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, ChildRecord> children;
};

}  // namespace launcher
