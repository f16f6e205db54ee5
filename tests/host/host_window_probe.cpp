// Runs the real host under a test display and reports what reached native
// code, one line per fact on standard output:
//
//   host_window_probe page [--app-id ID] [--rows FILE | --rows-error TEXT]
//                          [--hold-rows] [--observe] [--report-input]
//                          [--alert TEXT] [--watch-windows]
//       the embedded page with the launcher's own configuration; answers
//       get_version, check_launcher_update (no update) and the window
//       commands, and get_platforms with the rows in FILE or a rejection with
//       TEXT, held until SIGUSR2 with --hold-rows (WebKit keeps SIGUSR1 for
//       itself); without either the page's get_platforms is rejected as an
//       unknown command. --observe adds a script to the page that reports
//       what it shows; --report-input one that reports the presses of keys
//       and the requests for a context menu that reach the page; --alert one
//       that shows the alert TEXT once the page has loaded and reports when
//       it returns. --watch-windows reports the process's windows on the
//       screen whenever they change. SIGTERM ends it.
//   host_window_probe bridge
//       a test page that exercises the bridge and ends the run itself.
//
// Lines: "READY" once the page asked for the version, "CALL <name> <args>",
// "OPERATION <host operation>", "VIEW <json>", "REPORT <args>", "SECOND <json>",
// "INPUT <json>", "WINDOWS <json array>",
// "HANDED_OVER", "ERROR <text>", "EXIT <code>"; "QUIT heard|unheard" and, after
// the run, "LATE QUIT heard|unheard": what quit() answered while the loop ran
// and once it had ended.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "config/app_config.hpp"
#include "host/host.hpp"

namespace host = launcher::host;

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr const char* BRIDGE_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body><div id="bar" data-launcher-drag-region style="height:36px">bar</div>
<script>
(async () => {
  const L = window.launcher;
  const report = (what, value) => L.invoke('report', { what, value });
  const outcome = async (promise) => {
    try { return { resolved: await promise }; } catch (e) { return { rejected: e }; }
  };
  await report('globals', {
    launcher: typeof L, invoke: typeof L.invoke, listen: typeof L.listen, openLink: typeof L.openLink,
    frozen: Object.isFrozen(L),
  });
  await report('unknown', await outcome(L.invoke('no_such_command', {})));
  await report('case', await outcome(L.invoke('Get_version', {})));

  const eventPayload = new Promise((resolve) => { L.listen('probe-event', (e) => resolve(e)); });
  await L.invoke('please_emit', {});
  const e = await eventPayload;
  await report('event', { event: e.event, payload: e.payload });

  const tricky = 'quote" back\\ <\/script> \u2028 ${x} `tick` \u4e2d\u6587 \u0000 \');window.pwned=1;//';
  const echoed = await outcome(L.invoke('echo', { text: tricky, n: 1 }));
  await report('echo', { same: !!echoed.resolved && echoed.resolved.text === tricky && echoed.resolved.n === 1,
                         pwned: window.pwned === 1 });
  await report('twice', await outcome(L.invoke('reply_twice', {})));
  await report('update_info', JSON.stringify(await L.invoke('update_info', {})));
  await report('platform_list', await L.invoke('platform_list', {}));
  await report('bad_answer', await outcome(L.invoke('bad_answer', {})));
  await report('refused', await outcome(L.invoke('host:window.set_size', { width: 10, height: 10 })));
  await report('link', await outcome(L.openLink('ftp://example.org/file')));
  await report('not_array', await outcome(L.invoke('report', [1, 2])));
  // A message the launcher refuses: the page reads why in the launcher's words.
  await report('empty_name', await outcome(L.invoke('', {})));

  // Answers and events travel one road, in order: events sent before an
  // answer are there when the answer is.
  const steps = [];
  await L.listen('step', (e) => steps.push(e.payload));
  await report('order', { answer: await L.invoke('steps_then_answer', {}), steps });
  const many = await Promise.all(Array.from({ length: 40 }, (_, n) => L.invoke('echo', { n })));
  await report('many', many.map((answer) => answer.n));

  // Calls that are not the bridge's own never reach a command.
  const callUrl = 'launcher://localhost/__bridge/call';
  const status = (init) => fetch(callUrl, init).then((r) => r.status, () => 'failed');
  const forged = JSON.stringify({ id: '1'.repeat(32), name: 'report', args: { what: 'forged' } });
  await report('malformed', [
    await status({ method: 'POST', body: JSON.stringify({ name: 'report', args: { what: 'forged' } }) }),
    await status({ method: 'POST', body: JSON.stringify({ id: 'x', name: 'report', args: { what: 'forged' } }) }),
    await status({ method: 'POST', body: JSON.stringify({ id: '0'.repeat(32), name: 'report' }) }),
    await status({ method: 'POST' }),
    await status({ method: 'GET' }),
  ]);
  // A frame of another origin (a sandboxed one has none of its own) sends a
  // well-formed call.
  const framed = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.src = 'sandboxed.html';
  document.body.appendChild(frame);
  await report('sandboxed', await framed);
  // Every host of the scheme answers with pages, but only launcher://localhost
  // is the page's origin: neither a call the page sends to another host nor a
  // frame of another host calling its own reaches a command.
  const forgedAt = (url) => fetch(url, {
    method: 'POST', body: JSON.stringify({ id: '3'.repeat(32), name: 'report', args: { what: 'forged' } }),
  }).then((r) => r.status, () => 'failed');
  await report('other_host', await forgedAt('launcher://evil/__bridge/call'));
  const otherFramed = new Promise((resolve) => {
    const heard = (e) => {
      if (!String(e.data).startsWith('other:')) return;
      window.removeEventListener('message', heard);
      resolve(e.data);
    };
    window.addEventListener('message', heard);
    setTimeout(() => resolve('no answer'), 3000);
  });
  const other = document.createElement('iframe');
  other.src = 'launcher://evil/other.html';
  document.body.appendChild(other);
  await report('other_frame', await otherFramed);

  const before = location.href;
  location.href = 'about:blank';
  await new Promise((resolve) => setTimeout(resolve, 500));
  await report('location', { before, after: location.href });
  await L.invoke('done', {});
})();
</script></body></html>
)HTML";

// A page that posts a well-formed call to `url`, as the bridge would, and
// tells its parent how that went, after `tag`.
std::string forging_page(const std::string& url, char id_digit, const std::string& tag) {
    return "<!doctype html>\n<html><body><script>\nfetch('" + url + "', {\n  method: 'POST', body: JSON.stringify({ id: '" +
           id_digit + "'.repeat(32), name: 'report', args: { what: 'forged' } }),\n}).then((r) => parent.postMessage('" +
           tag + "answered ' + r.status, '*'), () => parent.postMessage('" + tag +
           "failed', '*'));\n</script></body></html>\n";
}

// A page of another origin: sandboxed without allow-same-origin, it calls
// the page's own origin.
const std::string SANDBOXED_PAGE = forging_page("launcher://localhost/__bridge/call", '2', "");
// A page at another host of the scheme: it calls its own origin.
const std::string OTHER_HOST_PAGE = forging_page("/__bridge/call", '4', "other: ");

std::string update_info_answer() {
    launcher::UpdateInfo info;
    info.has_update = true;
    info.version = "1.2.0";
    info.update_type = 1;
    info.download_url = "https://example.org/launcher.zip";
    info.sha256 = std::string(64, 'a');
    info.signature = "c2ln";
    info.file_size = 1234;
    info.release_notes = "修复问题";
    return launcher::write_update_info(info);
}

std::string platform_list_answer() {
    launcher::PlatformView row;
    row.key = "alpha";
    row.name = "Alpha 平台";
    row.exe_name = "alpha.exe";
    row.download_urls = {"https://example.org/a.zip"};
    row.state = "not_installed";
    // get_platforms answers the rows as one JSON string.
    return nlohmann::json(launcher::write_platform_views({row, row})).dump();
}

host::HostOptions bridge_options() {
    auto context = launcher::config::build_app_context(launcher::config::page_assets());
    host::HostOptions options = launcher::config::make_host_options(context);
    options.serve_asset = [](std::string_view path) -> std::optional<host::Asset> {
        if (path == "/index.html") return host::Asset{BRIDGE_PAGE, "text/html"};
        if (path == "/sandboxed.html") return host::Asset{SANDBOXED_PAGE, "text/html"};
        if (path == "/other.html") return host::Asset{OTHER_HOST_PAGE, "text/html"};
        return std::nullopt;
    };
    options.on_command = [](const host::Call& call, std::shared_ptr<host::Window> window, host::Reply reply) {
        if (call.name == "report") {
            say("REPORT " + call.args_json);
            reply(std::string("null"));
        } else if (call.name == "please_emit") {
            reply(std::string("null"));
            std::thread([window] {
                window->emit("probe-event", R"({"n":42,"s":"</script>\u2028\"');x()//"})");
            }).detach();
        } else if (call.name == "steps_then_answer") {
            std::thread([window, reply] {
                for (int step = 1; step <= 3; ++step) window->emit("step", std::to_string(step));
                reply(std::string("\"done\""));
            }).detach();
        } else if (call.name == "echo") {
            std::thread([args = call.args_json, reply] { reply(args); }).detach();
        } else if (call.name == "update_info" || call.name == "platform_list") {
            // The answers of check_launcher_update and get_platforms, made by
            // their own writers.
            const std::string text = call.name == "update_info" ? update_info_answer() : platform_list_answer();
            say("SENT " + nlohmann::json{{"what", call.name}, {"text", text}}.dump());
            reply(text);
        } else if (call.name == "reply_twice") {
            reply(std::string("\"first\""));
            reply(launcher::Error{"second"});
        } else if (call.name == "bad_answer") {
            reply(std::string("not json{"));
        } else if (call.name == "done") {
            reply(std::string("null"));
            std::thread([] { host::quit(7); }).detach();
        } else {
            return false;
        }
        return true;
    };
    return options;
}

// Reports what the page shows whenever that changes: which of its three
// views, their texts, the title bar's version and the number of cards.
constexpr const char* OBSERVER_SCRIPT = R"JS(<script>
(() => {
  const text = (id) => (document.getElementById(id) || {}).textContent;
  const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  let last = '';
  const report = () => {
    if (!document.getElementById('platform-list')) return;
    const view = ['loading-state', 'error-state', 'platform-list'].filter(shown).join(',');
    const state = { view, loading: text('loading-text'), error: text('error-msg'), version: text('titlebar-version'),
                    subtitle: text('subtitle'), cards: document.querySelectorAll('.platform-card').length };
    const json = JSON.stringify(state);
    if (json === last) return;
    last = json;
    window.launcher.invoke('report_view', state).catch(() => {});
  };
  // Reported once the change has reached the screen: after the next frame.
  const afterPaint = () => requestAnimationFrame(() => requestAnimationFrame(report));
  new MutationObserver(afterPaint).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener('DOMContentLoaded', afterPaint);
})();
</script>)JS";

// Reports the requests for a context menu and the key presses that reach
// the page (before the engine acts on them).
constexpr const char* INPUT_REPORTER_SCRIPT = R"JS(<script>
(() => {
  const send = (what) => window.launcher.invoke('report_input', what).catch(() => {});
  document.addEventListener('contextmenu', () => send({ type: 'contextmenu' }), true);
  document.addEventListener('keydown', (e) => send({ type: 'keydown', key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey }), true);
})();
</script>)JS";

// Shows the alert `text` once the loaded page is on the screen (after its
// next frame); reports when it returns.
std::string alert_script(const std::string& text) {
    return "<script>window.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => "
           "setTimeout(() => { alert(" + nlohmann::json(text).dump() + "); "
           "window.launcher.invoke('report_alert_closed', {}).catch(() => {}); }, 0))));</script>";
}

struct PageModeOptions {
    std::string app_id;
    std::optional<launcher::Result<std::string>> rows;  // the get_platforms answer, a JSON string, or a rejection
    bool hold_rows = false;
    bool observe = false;
    bool report_input = false;
    std::optional<std::string> alert;
    bool watch_windows = false;
};

// The texts of the labels and the buttons below a widget, internal children included.
void collect_texts(GtkWidget* widget, nlohmann::json& texts, nlohmann::json& buttons) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_LABEL(widget)) texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)))
        buttons.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
    if (GTK_IS_MENU_ITEM(widget)) {
        // A menu item's label is its text.
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (label) buttons.push_back(label);
    }
    if (GTK_IS_CONTAINER(widget)) {
        std::pair<nlohmann::json*, nlohmann::json*> out{&texts, &buttons};
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                auto* into = static_cast<std::pair<nlohmann::json*, nlohmann::json*>*>(data);
                collect_texts(child, *into->first, *into->second);
            },
            &out);
    }
}

// Every window of this process on the screen: the main window, a dialog, a
// menu's pop-up.
nlohmann::json shown_windows() {
    nlohmann::json windows = nlohmann::json::array();
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        const char* title = gtk_window_get_title(window);
        nlohmann::json texts = nlohmann::json::array(), buttons = nlohmann::json::array();
        collect_texts(GTK_WIDGET(window), texts, buttons);
        windows.push_back({{"class", G_OBJECT_TYPE_NAME(window)},
                           {"popup", gtk_window_get_window_type(window) == GTK_WINDOW_POPUP},
                           {"content", child ? G_OBJECT_TYPE_NAME(child) : ""},
                           {"title", title ? title : ""},
                           {"modal", gtk_window_get_modal(window) != FALSE},
                           {"transient", gtk_window_get_transient_for(window) != nullptr},
                           {"texts", texts},
                           {"buttons", buttons}});
    }
    g_list_free(all);
    return windows;
}

void watch_windows() {
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
            static std::string last;
            std::string now = shown_windows().dump();
            if (now != last) say("WINDOWS " + now);
            last = now;
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// The get_platforms calls that wait for SIGUSR2 (the page's refresh asks
// again meanwhile); main loop only.
std::vector<host::Reply> g_held_rows;
bool g_rows_released = false;

host::HostOptions page_options(const PageModeOptions& mode) {
    auto context = launcher::config::build_app_context(launcher::config::page_assets());
    host::HostOptions options = launcher::config::make_host_options(context);
    if (!mode.app_id.empty()) options.application_id = mode.app_id;
    options.allows_operation = [allows = options.allows_operation](std::string_view operation, std::string_view label) {
        say("OPERATION " + std::string(operation));
        return allows(operation, label);
    };
    std::string scripts;
    if (mode.observe) scripts += OBSERVER_SCRIPT;
    if (mode.report_input) scripts += INPUT_REPORTER_SCRIPT;
    if (mode.alert) scripts += alert_script(*mode.alert);
    if (!scripts.empty()) {
        options.serve_asset = [serve = options.serve_asset, scripts](std::string_view path) {
            auto asset = serve(path);
            if (asset && asset->content_type == "text/html") {
                auto end = asset->bytes.rfind("</body>");
                if (end != std::string::npos) asset->bytes.insert(end, scripts);
            }
            return asset;
        };
    }
    if (mode.rows) {
        g_unix_signal_add(
            SIGUSR2,
            [](gpointer data) -> gboolean {
                g_rows_released = true;
                for (const host::Reply& reply : g_held_rows) reply(*static_cast<const launcher::Result<std::string>*>(data));
                g_held_rows.clear();
                return G_SOURCE_CONTINUE;
            },
            new launcher::Result<std::string>(*mode.rows));
    }
    options.on_command = [mode](const host::Call& call, std::shared_ptr<host::Window> window, host::Reply reply) {
        if (call.name == "report_view" || call.name == "report_input" || call.name == "report_alert_closed") {
            say(call.name == "report_view" ? "VIEW " + call.args_json
                : call.name == "report_input" ? "INPUT " + call.args_json
                                              : std::string("ALERT_CLOSED"));
            reply(std::string("null"));
            return true;
        }
        say("CALL " + call.name + " " + call.args_json);
        if (call.name == "get_version") {
            reply(std::string("\"1.1.7\""));
            say("READY");
        } else if (call.name == "get_platforms" && mode.rows) {
            if (mode.hold_rows && !g_rows_released) {
                g_held_rows.push_back(reply);
            } else {
                reply(*mode.rows);
            }
        } else if (call.name == "check_launcher_update") {
            reply(std::string(R"({"hasUpdate":false,"version":"","updateType":3,"downloadUrl":"","sha256":"",)"
                              R"("signature":"","fileSize":0,"releaseNotes":""})"));
        } else if (call.name == "minimize_window") {
            window->minimize();
            reply(std::string("null"));
        } else if (call.name == "close_window") {
            window->close();
            reply(std::string("null"));
        } else if (call.name == "start_drag") {
            window->start_drag();
            reply(std::string("null"));
        } else {
            return false;
        }
        return true;
    };
    options.on_second_instance = [](host::Window* main_window, std::vector<std::string> args, std::string cwd) {
        say("SECOND " + nlohmann::json{{"args", args}, {"cwd", cwd}, {"window", main_window != nullptr}}.dump());
        if (main_window) main_window->show_and_focus();
    };
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    PageModeOptions page;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--app-id" && i + 1 < argc) {
            page.app_id = argv[++i];
        } else if (arg == "--rows" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            page.rows = launcher::Result<std::string>(nlohmann::json(text.str()).dump());
        } else if (arg == "--rows-error" && i + 1 < argc) {
            page.rows = launcher::Result<std::string>(launcher::Error{argv[++i]});
        } else if (arg == "--hold-rows") {
            page.hold_rows = true;
        } else if (arg == "--observe") {
            page.observe = true;
        } else if (arg == "--report-input") {
            page.report_input = true;
        } else if (arg == "--alert" && i + 1 < argc) {
            page.alert = argv[++i];
        } else if (arg == "--watch-windows") {
            page.watch_windows = true;
        }
    }
    const std::string& app_id = page.app_id;

    if (!app_id.empty() && host::claim_single_instance(app_id, argc, argv) == host::Claim::HandedOver) {
        say("HANDED_OVER");
        return 0;
    }

    host::HostOptions options;
    if (mode == "bridge") {
        options = bridge_options();
    } else if (mode == "page") {
        options = page_options(page);
    } else {
        say("ERROR unknown mode");
        return 2;
    }

    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            say(host::quit(0) ? "QUIT heard" : "QUIT unheard");
            return G_SOURCE_REMOVE;
        },
        nullptr);

    if (page.watch_windows) watch_windows();
    launcher::Result<int> result = host::run(std::move(options));
    if (!result.ok()) {
        say("ERROR " + result.error());
        return 3;
    }
    // Nothing listens any more; the caller must end the process itself.
    say(host::quit(0) ? "LATE QUIT heard" : "LATE QUIT unheard");
    say("EXIT " + std::to_string(result.value()));
    return result.value();
}
