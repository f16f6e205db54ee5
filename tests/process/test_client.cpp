// A stand-in platform client for the process tests. Installed (copied) under
// any name, it reads "<own file>.cfg" (key=value lines) and then:
//   record_dir=D   writes D/<pid>.rec: pid, working folder, arguments,
//                  descriptors above 2 it was given, child pid
//   child=P        starts P as its own child ("--child" mode, below) first,
//                  living child_lifetime_ms (default: lifetime_ms)
//   port_file=F    reads the launcher's port file F (only a private file of
//                  its own user, as every client does) and registers with the
//                  loopback service, then sends a heartbeat every second
//   kill_image=N   ends every process named N started from the folder
//   kill_folder=K  K (through the launcher's own OS layer) and then writes
//                  D/<pid>.survived
//   exit_file=F    exits once F exists
//   lifetime_ms=T  exits after T ms (default 20000, so nothing outlives a test)
// It also exits as soon as its record folder is gone, which is how a test's
// clean-up ends every client it left running.
// "--child D T" mode: writes D/child-<pid>.rec and lives until D is gone or T ms pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/file.hpp"
#include "os/os.hpp"
#include "os/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string own_path() {
    std::error_code ec;
    std::string path = fs::read_symlink("/proc/self/exe", ec).string();
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::map<std::string, std::string> read_config(const std::string& path) {
    std::map<std::string, std::string> config;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) config[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return config;
}

void write_atomically(const fs::path& file, const std::string& text) {
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
}

bool post(uint16_t port, const std::string& token, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Launcher-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        char buffer[512];
        std::string answer;
        ssize_t n;
        while (ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        ok = ok && answer.starts_with("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

// Descriptors above the standard streams that this process was given.
std::string inherited_descriptors() {
    std::string list;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        int fd = std::atoi(name.c_str());
        if (fd <= 2) continue;
        // The listing's own descriptor points at this very folder.
        auto target = fs::read_symlink(entry.path(), ec).string();
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        list += (list.empty() ? "" : ",") + name;
    }
    return list;
}

int run_child(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string dir = argv[2];
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::stoll(argv[3]));
    write_atomically(fs::path(dir) / ("child-" + std::to_string(::getpid()) + ".rec"),
                     "pid=" + std::to_string(::getpid()) + "\nparent=" + std::to_string(::getppid()) + "\n");
    while (Clock::now() < deadline && exists(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return run_child(argc, argv);

    const std::string inherited = inherited_descriptors();
    auto config = read_config(own_path() + ".cfg");
    const std::string record_dir = config["record_dir"];
    const long long lifetime_ms = config.count("lifetime_ms") ? std::stoll(config["lifetime_ms"]) : 20000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(lifetime_ms);
    const auto pid = std::to_string(::getpid());

    std::string child_pid = "0";
    if (!config["child"].empty()) {
        const std::string child_lifetime =
            config.count("child_lifetime_ms") ? config["child_lifetime_ms"] : std::to_string(lifetime_ms);
        auto child = launcher::os::start_process(config["child"], {"--child", record_dir, child_lifetime});
        // The handle is dropped on purpose: the child lives on by itself.
        if (child.ok()) child_pid = std::to_string(child.value().pid());
    }

    std::string platform;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--platform=")) platform = arg.substr(11);
    }

    uint16_t port = 0;
    std::string token;
    bool registered = false;
    if (!config["port_file"].empty()) {
        // Read as every client reads it: only a private file of our own user.
        auto text = launcher::os::read_private_file(config["port_file"]);
        auto doc = nlohmann::json::parse(text.ok() ? text.value() : std::string(), nullptr, false);
        if (doc.is_object()) {
            port = doc.value("port", uint16_t{0});
            token = doc.value("token", std::string());
            registered = post(port, token, "/register",
                              nlohmann::json{{"platform", platform}, {"pid", ::getpid()}}.dump());
        }
    }

    if (!record_dir.empty()) {
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        std::string text = "pid=" + pid + "\ncwd=" + cwd + "\nargc=" + std::to_string(argc - 1) + "\n";
        for (int i = 1; i < argc; ++i) text += "arg" + std::to_string(i) + "=" + argv[i] + "\n";
        text += "fds=" + inherited + "\n";
        text += "child=" + child_pid + "\nregistered=" + (registered ? "1" : "0") + "\n";
        write_atomically(fs::path(record_dir) / (pid + ".rec"), text);
    }

    if (!config["kill_image"].empty()) {
        launcher::os::kill_processes_by_image(config["kill_folder"], config["kill_image"]);
        write_atomically(fs::path(record_dir) / (pid + ".survived"), "1");
    }

    auto next_heartbeat = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
        if (exists(config["exit_file"])) return 0;
        if (!record_dir.empty() && !exists(record_dir)) return 0;
        if (registered && Clock::now() >= next_heartbeat) {
            post(port, token, "/heartbeat", nlohmann::json{{"platform", platform}, {"pid", ::getpid()}}.dump());
            next_heartbeat += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
