/*
 * Gives the journey tests their helpers on three sides: a sample vendor, run as a child process,
 * serving vendor_dir_ on port 80; the launcher's page, read and clicked through page() with CSS
 * selectors built from each card's data-key; and the launcher and data folders, processes and
 * loopback service, read directly. SetUp must finish first, since it makes the vendor folder.
 * publish, tamper and publish_launcher_update all write into that folder, so the running vendor
 * serves whatever was written last. TearDown stops the vendor before the base class ends the
 * window and its processes.
 */
#include "journey.hpp"

#include "file_text.hpp"

#include <fstream>
#include <sstream>

namespace launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every card lookup starts from this attribute selector, e.g. "doudian" gives
// .platform-card[data-key="doudian"].
std::string card_selector(const std::string& id) { return ".platform-card[data-key=\"" + id + "\"]"; }

}  // namespace

void Journey::SetUp() {
    LauncherWindow::SetUp();
    // A skipped or failed base setup returns here, so no vendor folder is made.
    if (IsSkipped() || HasFatalFailure()) return;
    vendor_dir_ = dir_ / "vendor";
    fs::create_directories(vendor_dir_);
}

void Journey::TearDown() {
    // The vendor goes first; stop_vendor does nothing when it was never started.
    stop_vendor();
    LauncherWindow::TearDown();
}

void Journey::start_vendor() {
    ChildProcess::Options options;
    options.stdout_file = options.stderr_file = dir_ / "vendor.log";
    vendor_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SAMPLE_VENDOR, "serve", vendor_dir_.string(), "--port", "80"}, options);
    // The vendor counts as up once a GET of its root answers 404, polled for up to 20 seconds. The
    // fatal assertion only leaves this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([] { return http_request("GET", "http://127.0.0.1/", {}, {}, 2s).status == 404; }, 20s))
        << "the sample vendor does not answer: " << read_file(dir_ / "vendor.log");
}

void Journey::stop_vendor() {
    if (!vendor_) return;
    vendor_->kill();
    vendor_.reset();
}

nlohmann::json Journey::publish(const std::string& id, const std::string& version, samples::Compression compression,
                                bool exits_at_once) {
    samples::PlatformRelease release;
    release.id = id;
    release.version = version;
    release.compression = compression;
    release.exits_at_once = exits_at_once;
    return samples::publish_platform(vendor_dir_, SAMPLE_CLIENT, DEMO_SIGNING_PRIVATE_KEY, release);
}

void Journey::tamper(const std::string& id, const std::string& field, const std::string& value) {
    nlohmann::ordered_json manifest = samples::read_manifest(vendor_dir_);
    // ordered_json keeps the manifest's key order, so the cards, which follow the document's
    // order, stay where they were after the edit.
    manifest["platforms"][id][field] = value;
    samples::write_manifest(vendor_dir_, manifest);
}

nlohmann::json Journey::publish_launcher_update(const std::string& version, int update_type,
                                                const std::string& script) {
    samples::LauncherRelease release;
    release.version = version;
    release.update_type = update_type;
    release.install_script = script;
    return samples::publish_launcher_update(vendor_dir_, DEMO_SIGNING_PRIVATE_KEY, release);
}

std::string Journey::badge(const std::string& id) {
    return text_of(card_selector(id) + " .platform-state-badge").value_or("<absent>");
}

std::string Journey::wait_for_badge(const std::string& id, const std::string& want, std::chrono::milliseconds limit) {
    return wait_for_text(card_selector(id) + " .platform-state-badge", want, limit);
}

std::string Journey::wait_for_version_text(const std::string& id, const std::string& want,
                                           std::chrono::milliseconds limit) {
    std::string last;
    eventually(
        [&] {
            auto element = page().find(card_selector(id) + " .platform-meta");
            // A card without a meta element reads "<absent>", and unreadable text reads as empty.
            // The last text is returned even when the wait times out.
            last = element ? page().text(*element).value_or("") : "<absent>";
            return last.find(want) != std::string::npos;
        },
        limit, 100ms);
    return last;
}

void Journey::click(const std::string& id, const std::string& action) {
    // A card whose state changes is drawn anew, so a button found just before
    // that is gone by the click: it is found again. The page keeps an
    // unchanged button in place through a redraw, so a click is made once:
    // one that went missing is a fault of the page, not of the test.
    //
    // WebDriver clicks a button's middle and scrolls only when that middle
    // lies outside the window: a button cut by the list's lower edge has its
    // middle in the window but hidden by the list, and is "not interactable".
    // The button is brought into the list's middle first, as a person
    // scrolls to it.
    const std::string selector = card_selector(id) + " [data-action=\"" + action + "\"]";
    WebDriverReply reply;
    // Preset so that a button never found within 30 seconds is reported as "no such element".
    reply.error = "no such element";
    eventually(
        [&] {
            auto button = page().find(selector);
            if (!button) return false;
            page().execute("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'});",
                           nlohmann::json::array({selector}));
            reply = page().click(*button);
            // Only a stale reference retries; success or any other error ends the loop and is
            // judged by the assertion below.
            return reply.error != "stale element reference";
        },
        30s, 100ms);
    ASSERT_TRUE(reply.ok()) << "no " << action << " button to click on the card " << id << ": " << reply.error
                            << ": " << reply.message;
}

std::vector<std::string> Journey::card_ids() {
    std::vector<std::string> ids;
    // A card without data-key gives an empty id, so the list stays one entry per card.
    for (const auto& card : page().find_all(".platform-card")) ids.push_back(page().attribute(card, "data-key").value_or(""));
    return ids;
}

std::optional<std::string> Journey::take_alert(std::chrono::milliseconds limit) {
    std::optional<std::string> text;
    // On timeout no alert is accepted and nullopt is returned.
    if (!eventually([&] { return (text = page().alert_text()).has_value(); }, limit, 100ms)) return std::nullopt;
    page().accept_alert();
    return text;
}

void Journey::record_progress() {
    // The script's last argument is its completion callback, called only once listen has resolved,
    // so any event after this returns is recorded. Each call starts a new empty array.
    auto reply = page().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__progress = [];"
        "window.launcher.listen('download-progress', (e) => window.__progress.push(e.payload)).then(() => done(true));");
    ASSERT_TRUE(reply.ok()) << reply.message;
}

nlohmann::json Journey::progress_events() {
    auto reply = page().execute("return window.__progress || [];");
    // A failed script call reads as no events.
    return reply.ok() ? reply.value : nlohmann::json::array();
}

fs::path Journey::platform_dir(const std::string& id) const { return launcher_dir_ / "platforms" / id; }

// The back-up sits beside the platform folders, e.g. "taobao" gives platforms/.bak-taobao.
fs::path Journey::backup_dir(const std::string& id) const { return launcher_dir_ / "platforms" / (".bak-" + id); }

std::string Journey::recorded_version(const std::string& id) const {
    auto record = nlohmann::json::parse(read_file(data_dir_ / "installed.json"), nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text, so an unreadable record, a
    // missing id or a non-string value all give "".
    if (!record.is_object() || !record.contains(id) || !record[id].is_string()) return "";
    return record[id].get<std::string>();
}

std::string Journey::version_on_disk(const std::string& id) const {
    std::istringstream in(read_file(platform_dir(id) / samples::CLIENT_SETTINGS_FILE));
    std::string line;
    while (std::getline(in, line)) {
        // 8 is the length of "version=", so "version=1.1.0" gives "1.1.0"; the first such line
        // wins.
        if (line.starts_with("version=")) return line.substr(8);
    }
    return "";
}

std::vector<pid_t> Journey::platform_processes(const std::string& id) const {
    return processes_running_from(platform_dir(id));
}

nlohmann::json Journey::loopback_status() {
    // The launcher puts its port file in the runtime folder when it has one.
    std::string text = read_file(runtime_ / "tarnvale-launcher-port");
    // An empty read of the runtime folder falls back to the temp folder.
    if (text.empty()) text = read_file(tmp_ / "tarnvale-launcher-port");
    auto port_file = nlohmann::json::parse(text, nullptr, false);
    // No port file, or one that is not an object, gives a JSON null.
    if (!port_file.is_object()) return nullptr;
    auto answer = http_request("GET", "http://127.0.0.1:" + std::to_string(port_file.value("port", 0)) + "/status",
                               {"X-Launcher-Token: " + port_file.value("token", std::string())}, std::nullopt, 10s);
    auto list = nlohmann::json::parse(answer.body, nullptr, false);
    // A status other than 200 or a body that is not an array also gives null, so callers can tell
    // a failed ask from an empty list.
    return answer.status == 200 && list.is_array() ? list : nlohmann::json(nullptr);
}

}  // namespace launcher::test
