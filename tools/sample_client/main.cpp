// The sample platform client: what a vendor's client does towards the
// launcher, and nothing more. Packaged as "<id>-seller.exe" with a
// "sample-client.cfg" beside it (platform, version, exit_at_once).
//
// Started by the launcher with "--platform=<id>" and "--launcher-port=<port>",
// it finds the launcher's port file, registers with the loopback service,
// sends a heartbeat every few seconds, shows a small window naming its
// platform, and unregisters when it ends (window closed, SIGTERM or SIGINT).
// Like many real clients it runs a helper process of its own ("--helper"),
// so that stopping a platform has a process tree to end. Ending by itself, it
// ends its helper too; a stop (SIGKILL of the tree) leaves that to the launcher.
// A version whose settings say exit_at_once=1 ends at once, as a broken
// release would. Without a display it runs the same, windowless.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/builtin_table.hpp"
#include "os/file.hpp"
#include "os/os.hpp"
#include "os/process.hpp"
#include "vendor_folder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(5);
constexpr long REQUEST_TIMEOUT_SECS = 5;
constexpr const char* PORT_FILE_NAME = "tarnvale-launcher-port";
// A helper left behind by a failed stop still ends by itself some day.
constexpr auto HELPER_LIFETIME = std::chrono::minutes(10);
// How long the client waits for its helper to end at each signal.
constexpr auto HELPER_END_WAIT = std::chrono::seconds(5);

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> read_settings(const fs::path& file) {
    std::map<std::string, std::string> settings;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

struct Loopback {
    uint16_t port = 0;
    std::string token;
};

// The port file, found and read as the launcher's clients must: in this
// user's runtime folder, and only when it is this user's own private file.
std::optional<Loopback> read_port_file() {
    auto text = launcher::os::read_private_file(launcher::os::user_runtime_dir() / PORT_FILE_NAME);
    if (!text.ok()) return std::nullopt;
    auto doc = nlohmann::json::parse(text.value(), nullptr, false);
    if (!doc.is_object() || !doc["port"].is_number_unsigned() || !doc["token"].is_string()) return std::nullopt;
    return Loopback{doc["port"].get<uint16_t>(), doc["token"].get<std::string>()};
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One JSON request to the loopback service; true on a 200 answer.
bool post(const Loopback& loopback, const std::string& path, const nlohmann::json& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(loopback.port) + path;
    const std::string payload = body.dump();
    const std::string token = "X-Launcher-Token: " + loopback.token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, token.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    bool ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

// Reports to the launcher on a thread of its own until told to stop.
class Reporter {
public:
    Reporter(std::string platform, std::function<void(const std::string&)> on_state)
        : platform_(std::move(platform)), on_state_(std::move(on_state)), thread_([this] { run(); }) {}
    ~Reporter() { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        const nlohmann::json me = {{"platform", platform_}, {"pid", ::getpid()}};
        std::optional<Loopback> loopback;
        bool registered = false;
        for (;;) {
            if (!loopback) loopback = read_port_file();
            if (loopback && !registered) {
                registered = post(*loopback, "/register", me);
            } else if (loopback) {
                // A launcher that restarted has a new port file; find it again.
                if (!post(*loopback, "/heartbeat", me)) loopback.reset(), registered = false;
            }
            on_state_(registered ? "已连接启动器，端口 " + std::to_string(loopback->port) : "正在寻找启动器...");
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, HEARTBEAT_INTERVAL, [this] { return stopping_; })) break;
        }
        if (loopback && registered) post(*loopback, "/unregister", me);
    }

    std::string platform_;
    std::function<void(const std::string&)> on_state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

std::atomic<GtkLabel*> g_state_label{nullptr};

void show_state(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (!g_state_label.load()) return;
    auto* copy = new std::string(text);
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* shown = static_cast<std::string*>(data);
            if (GtkLabel* label = g_state_label.load()) gtk_label_set_text(label, shown->c_str());
            delete shown;
            return G_SOURCE_REMOVE;
        },
        copy);
}

void on_window_destroy(GtkWidget*, gpointer) {
    g_state_label = nullptr;
    gtk_main_quit();
}

gboolean on_stop_signal(gpointer loop) {
    if (loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
}

// Ends the helper and reaps it. It was started with every signal at its
// default, so SIGTERM ends it; SIGKILL when it has not ended by then.
void end_helper(launcher::os::ChildProcess& helper) {
    ::kill(static_cast<pid_t>(helper.pid()), SIGTERM);
    if (helper.wait_for(HELPER_END_WAIT)) return;
    ::kill(static_cast<pid_t>(helper.pid()), SIGKILL);
    helper.wait_for(HELPER_END_WAIT);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--helper") {
        std::this_thread::sleep_for(HELPER_LIFETIME);
        return 0;
    }
    std::string platform, port_argument;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--platform=")) platform = arg.substr(11);
        if (arg.starts_with("--launcher-port=")) port_argument = arg.substr(16);
    }
    std::error_code ec;
    const fs::path own_folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
    auto settings = read_settings(own_folder / launcher::samples::CLIENT_SETTINGS_FILE);
    const std::string version = settings.count("version") ? settings["version"] : "?";
    std::printf("sample client %s %s started with --launcher-port=%s\n", platform.c_str(), version.c_str(),
                port_argument.c_str());
    std::fflush(stdout);
    if (settings["exit_at_once"] == "1") return 1;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string name = launcher::builtin_display_name(platform).value_or(platform);
    const bool windowed = gtk_init_check(&argc, &argv);

    // Ending by a signal still unregisters and ends the helper: the main loop
    // takes the signal, also one that comes before it runs.
    GMainLoop* loop = windowed ? nullptr : g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_stop_signal, loop);
    g_unix_signal_add(SIGINT, on_stop_signal, loop);

    // The helper runs this same program file, so while it runs the launcher
    // counts the platform as running: it must not outlive the client.
    auto helper = launcher::os::start_process("/proc/self/exe", {"--helper"});
    if (!helper.ok()) std::printf("no helper: %s\n", helper.error().c_str());

    if (windowed) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), (name + " 客户端").c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 140);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 16);
        GtkWidget* title = gtk_label_new(nullptr);
        gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", name.c_str());
        gtk_label_set_markup(GTK_LABEL(title), markup);
        g_free(markup);
        std::string details = "平台 " + platform + " · 版本 " + version + " · 进程 " + std::to_string(::getpid());
        GtkWidget* state = gtk_label_new("正在寻找启动器...");
        gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(details.c_str()), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), state, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
        g_state_label = GTK_LABEL(state);
        gtk_widget_show_all(window);
    }

    {
        Reporter reporter(platform, show_state);
        if (windowed) {
            gtk_main();
        } else {
            g_main_loop_run(loop);
        }
        g_state_label = nullptr;
        if (helper.ok()) end_helper(helper.value());
        reporter.stop();  // unregisters
    }
    if (loop) g_main_loop_unref(loop);
    curl_global_cleanup();
    return 0;
}
