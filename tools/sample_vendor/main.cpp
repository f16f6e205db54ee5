// The sample vendor: a small stand-in for the vendor's API and download
// server, answering from a folder (see vendor_folder.hpp), and the commands
// that publish into that folder.
//
//   sample-vendor serve FOLDER [--port N]        (default: the port the build gives the sample vendor)
//   sample-vendor publish FOLDER --client BIN --key PEM --platform ID --version V
//                 [--compression deflate|stored|bzip2|xz|zstd|lzma] [--exits-at-once] [--update-type N]
//   sample-vendor withdraw FOLDER --platform ID
//   sample-vendor publish-launcher FOLDER --key PEM --version V --install-script FILE [--update-type N]
//   sample-vendor withdraw-launcher FOLDER
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "http_test_server.hpp"
#include "vendor_folder.hpp"

namespace fs = std::filesystem;
using launcher::test::RecordedRequest;
using launcher::test::Reply;
namespace samples = launcher::samples;

#ifndef SAMPLE_VENDOR_PORT
#error "SAMPLE_VENDOR_PORT must name the sample vendor's port (tools/samples.cmake)"
#endif

namespace {

// The vendor's server of a demo build (its LAUNCHER_VENDOR_API_HOST
// "127.0.0.1:<port>"), else 80, the launcher's last vendor address.
constexpr uint16_t DEFAULT_PORT = SAMPLE_VENDOR_PORT;

// Yields nullopt only when the file cannot be opened; every caller treats that as "not published"
// and falls back to a default answer, or, for the install script, to an error.
std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every JSON answer is a 200 with a UTF-8 JSON content type. A missing item is shown inside the
// envelope, not by a status code.
Reply json_reply(std::string body) {
    Reply r = Reply::text(200, std::move(body));
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return r;
}

// The vendor's envelope around a JSON document of the folder.
Reply wrapped(const std::string& data) { return json_reply("{\"code\":0,\"data\":" + data + "}"); }

// Accepts only a single path component: no empty name, no "." or "..", and no forward or back
// slash. A package request therefore names a file directly inside the packages folder.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Only GET is served, and anything else gets 405. The target is split at its first '?'. For
// "/web/platform/checkVersion?platform=launcher&v=2" the path is "/web/platform/checkVersion" and
// the query is "platform=launcher&v=2".
Reply answer(const fs::path& folder, const RecordedRequest& request) {
    if (request.method != "GET") return Reply::text(405, "");
    const std::string path = request.target.substr(0, request.target.find('?'));
    // With no '?', find returns npos and path is the whole target. The sizes are then equal, so
    // the query is empty.
    const std::string query = request.target.size() > path.size() ? request.target.substr(path.size() + 1) : "";

    if (path == "/web/platform/getManifest") {
        // No manifest: an envelope without platforms, which the launcher passes over.
        auto manifest = read_file(folder / samples::MANIFEST_FILE);
        return wrapped(manifest ? *manifest : "null");
    }
    if (path == "/web/platform/checkVersion") {
        // This is a plain substring test on the raw query, not a parsed parameter. Only launcher
        // version checks are answered, and every other platform gets 404.
        if (query.find("platform=launcher") == std::string::npos) return Reply::text(404, "");
        auto update = read_file(folder / samples::LAUNCHER_UPDATE_FILE);
        // Without a published launcher update the answer says there is none.
        return wrapped(update ? *update : R"({"hasUpdate":false})");
    }
    const std::string packages = std::string("/") + samples::PACKAGES_FOLDER + "/";
    // The rest of the path after "/<packages folder>/" must pass plain_file_name before it is
    // joined to the folder. Otherwise the request falls through to the final 404.
    if (path.starts_with(packages) && plain_file_name(path.substr(packages.size()))) {
        auto bytes = read_file(folder / samples::PACKAGES_FOLDER / path.substr(packages.size()));
        if (!bytes) return Reply::text(404, "");
        Reply r = Reply::text(200, std::move(*bytes));
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.honour_range = true;
        return r;
    }
    return Reply::text(404, "");
}

// The two stop signals are blocked in this thread before the server starts, so its threads inherit
// the mask. sigwait below is then the only place they are taken. Returns 2 when listening fails
// and 0 after a stop signal.
int serve(const fs::path& folder, uint16_t port) {
    // Signals are taken in order below; block them before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    launcher::test::HttpTestServer::Options options;
    options.port = port;
    options.record_requests = false;
    launcher::test::HttpTestServer server(options);
    // The folder is captured by value. Each request is answered through answer and logged as
    // method, target and status.
    server.set_handler([folder](const RecordedRequest& request) {
        Reply reply = answer(folder, request);
        std::printf("%s %s -> %d\n", request.method.c_str(), request.target.c_str(), reply.status);
        std::fflush(stdout);
        return reply;
    });
    try {
        server.start();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "sample vendor: cannot listen on 127.0.0.1:%u: %s\n", port,
                     std::strerror(e.code().value()));
        // The errno carried by the exception picks an extra hint: port already in use, or a
        // privileged port without the right to bind it.
        if (e.code().value() == EADDRINUSE) {
            std::fprintf(stderr, "Another program already serves 127.0.0.1:%u; stop it and try again.\n", port);
        } else if (e.code().value() == EACCES) {
            std::fprintf(stderr, "Ports below 1024 need root (or CAP_NET_BIND_SERVICE).\n");
        }
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sample vendor: %s\n", e.what());
        return 2;
    }
    std::printf("sample vendor: serving %s on http://127.0.0.1:%u\n", folder.c_str(), server.port());
    std::fflush(stdout);
    // The main thread sleeps here until SIGINT or SIGTERM arrives, then stops the server and
    // returns.
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    return 0;
}

// "--name value" and "--flag" options after the folder.
struct Args {
    // Option name without its dashes mapped to its value; a repeated option keeps its last value.
    std::map<std::string, std::string> values;
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) throw std::runtime_error("missing --" + name);
        return it->second;
    }
};

// Every argument from `from` on must begin with "--". Only "exits-at-once" stands alone, set to
// "1". Any other option takes the next argument as its value, even one that starts with "--", so
// "--port --key" sets port to "--key".
Args parse(int argc, char** argv, int from) {
    Args args;
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        if (!a.starts_with("--")) throw std::runtime_error("unexpected argument " + a);
        a = a.substr(2);
        if (a == "exits-at-once") {
            args.values[a] = "1";
        } else if (i + 1 < argc) {
            args.values[a] = argv[++i];
        } else {
            throw std::runtime_error("--" + a + " needs a value");
        }
    }
    return args;
}

// Exit status 2 marks a usage error, apart from 1 for a failed command.
int usage() {
    std::fputs(
        "usage: sample-vendor serve FOLDER [--port N]\n"
        "       sample-vendor publish FOLDER --client BIN --key PEM --platform ID --version V\n"
        "                     [--compression METHOD] [--exits-at-once] [--update-type N]\n"
        "       sample-vendor withdraw FOLDER --platform ID\n"
        "       sample-vendor publish-launcher FOLDER --key PEM --version V --install-script FILE [--update-type N]\n"
        "       sample-vendor withdraw-launcher FOLDER\n",
        stderr);
    return 2;
}

}  // namespace

// Options are parsed before the command is known, so a bad option fails with status 1 under any
// command name. An unknown command with valid options reaches the final usage call and returns 2.
int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const fs::path folder = argv[2];
    try {
        Args args = parse(argc, argv, 3);
        if (command == "serve") {
            // std::stoi throws on a non-number, which the catch turns into status 1. The result is
            // narrowed to 16 bits, so "70000" listens on 4464.
            return serve(folder, args.has("port") ? static_cast<uint16_t>(std::stoi(args.get("port"))) : DEFAULT_PORT);
        }
        if (command == "publish") {
            samples::PlatformRelease release;
            release.id = args.get("platform");
            release.version = args.get("version");
            // Without --compression the release keeps the default compression of PlatformRelease.
            // An unrecognised name is reported rather than ignored.
            if (args.has("compression")) {
                auto method = samples::compression_named(args.get("compression"));
                if (!method) throw std::runtime_error("unknown compression " + args.get("compression"));
                release.compression = *method;
            }
            release.exits_at_once = args.has("exits-at-once");
            if (args.has("update-type")) release.update_type = std::stoi(args.get("update-type"));
            samples::publish_platform(folder, args.get("client"), args.get("key"), release);
            std::printf("published %s %s\n", release.id.c_str(), release.version.c_str());
            return 0;
        }
        if (command == "withdraw") {
            samples::withdraw_platform(folder, args.get("platform"));
            return 0;
        }
        if (command == "publish-launcher") {
            samples::LauncherRelease release;
            release.version = args.get("version");
            if (args.has("update-type")) release.update_type = std::stoi(args.get("update-type"));
            // The install script is read whole as bytes and stored in the release before
            // publishing.
            auto script = read_file(args.get("install-script"));
            if (!script) throw std::runtime_error("cannot read " + args.get("install-script"));
            release.install_script = *script;
            samples::publish_launcher_update(folder, args.get("key"), release);
            std::printf("published launcher %s\n", release.version.c_str());
            return 0;
        }
        if (command == "withdraw-launcher") {
            std::error_code ec;
            // A missing update file is not an error; the error code is ignored, so withdrawing
            // twice still exits 0.
            fs::remove(folder / samples::LAUNCHER_UPDATE_FILE, ec);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sample-vendor %s: %s\n", command.c_str(), e.what());
        return 1;
    }
    return usage();
}
