// The webview window host: one window showing the embedded page, a command
// bridge from the page to native commands, events back to the page, window
// operations, the single-instance guard and link opening. Backends (GTK +
// WebKitGTK now) implement this header; the rules live above them.
//
// What the page sees (plain globals, present before its own scripts run):
//   window.launcher.invoke(name, args = {}) -> Promise of the JSON answer;
//       rejected with the error text.
//   window.launcher.listen(event, handler) -> Promise of an unlisten function;
//       the handler receives {event, payload}.
//   window.launcher.openLink(url) -> Promise; rejected when the link rule or
//       the desktop refuses the address.
//   An element with the attribute data-launcher-drag-region moves the window
//   on a left-button press directly on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace launcher::host {

// One call of a native command from the page.
struct Call {
    std::string name;
    std::string args_json;  // the JSON object of arguments the page passed ("{}" when none)
};

// The window a call came from. Every operation may be used from any thread;
// the backend carries it over to the main loop.
class Window {
public:
    virtual ~Window() = default;
    virtual void start_drag() = 0;
    virtual void close() = 0;
    virtual void minimize() = 0;
    virtual void show_and_focus() = 0;
    // Sends an event with a JSON payload to the page's listeners.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// Settles one call exactly once, from any thread: a JSON value text resolves
// the page's promise, an error text rejects it.
using Reply = std::function<void(Result<std::string> answer)>;

// Answers false when the name is not a command; the host then rejects the
// call with its own not-found text naming the command.
using CommandHandler = std::function<bool(const Call& call, std::shared_ptr<Window> window, Reply reply)>;

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 700;
    int height = 600;
    bool decorations = false;
    // A window without decorations still casts the system's shadow where the
    // desktop can draw one (under a compositing manager).
    bool shadow = false;
    bool centered = true;
    bool resizable = true;
    // Square RGBA image (4 bytes a pixel, rows top to bottom); none when empty.
    // Referenced, not copied: it must outlive run().
    std::span<const unsigned char> icon_rgba;
    int icon_size = 0;
};

// A file of the page, decompressed, with the content type it is served as.
struct Asset {
    std::string bytes;
    std::string content_type;
};

struct HostOptions {
    std::string application_id;
    WindowSettings window;
    // Looks a page path up in the embedded asset store; nothing when no file answers it.
    std::function<std::optional<Asset>(std::string_view request_path)> serve_asset;
    CommandHandler on_command;
    // Decides whether the page of a window may use one of the host's own
    // operations ("event.listen", "window.start_dragging", "link.open", ...).
    // Nothing is allowed when unset.
    std::function<bool(std::string_view operation, std::string_view window_label)> allows_operation;
    // Runs on the main loop when a second copy of the launcher hands over.
    std::function<void(Window* main_window, std::vector<std::string> args, std::string cwd)> on_second_instance;
#if LAUNCHER_AUTOMATION
    // Test and demo builds only: WebKit's WebDriver service may drive the
    // window. The one web context allows automation, and the main view, made
    // as controlled by automation, is the session's only browsing context;
    // ending the session closes the window like the user would.
    bool automation = false;
#endif
};

// The host's own rejection texts.
std::string command_not_found_text(std::string_view name);
std::string operation_refused_text(std::string_view operation);
std::string link_refused_text(std::string_view address);

enum class Claim { Primary, HandedOver, AlreadyRunning };

// Claims the single-instance guard for the application identifier before
// anything else is touched. When another copy already holds it, hands this
// copy's arguments and working folder to it and answers HandedOver; without
// a session bus to hand them over, answers AlreadyRunning instead.
Claim claim_single_instance(const std::string& application_id, int argc, char** argv);

// Opens the window and runs the event loop on the calling (main) thread until
// the window closes or quit() is called. Answers the exit code, or an error
// text when the host cannot start (for example without a display).
Result<int> run(HostOptions options);

// Ends the event loop with an exit code; safe from any thread. False when no
// loop runs to take the request (it has ended, or run() was never called).
bool quit(int exit_code);

// Opens an address in the user's default browser, if it passes the link rule.
Result<void> open_link(const std::string& address);

}  // namespace launcher::host
