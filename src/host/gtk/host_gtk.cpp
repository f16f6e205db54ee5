// The host over GTK 3 and WebKitGTK 4.1. Everything that touches GTK or the
// web view runs on the main loop; the entry points that may be used from
// other threads only queue work for it.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bridge.hpp"
#include "host/host.hpp"
#include "host/link_rule.hpp"
#include "os/file.hpp"
#include "os/os.hpp"

namespace launcher::host {

namespace {

// A call whose handler threw: the exception must not cross the engine's C
// frames, and the page's promise must still settle.
constexpr const char* CALL_FAILED_TEXT = "命令执行失败";
// A handler answered something that is not a JSON value.
constexpr const char* INVALID_ANSWER_TEXT = "命令的应答无效";
// The one button of the page's alerts.
constexpr const char* ALERT_BUTTON_TEXT = "确定";

struct Press {
    bool valid = false;
    guint32 time = 0;
};

// One run of the host. Owned by run(); reached only on the main thread.
struct Runtime {
    HostOptions options;
    uint64_t generation = 0;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<Window> main_handle;
    Press last_press;
    // Settled calls and events not yet handed to the page, in order, and the
    // page's open request for them (at most one).
    std::vector<std::string> outbox;
    WebKitURISchemeRequest* waiting = nullptr;
};

Runtime* g_runtime = nullptr;           // main thread only
std::atomic<uint64_t> g_generation{0};  // identifies the current run for queued work
std::atomic<bool> g_quit_requested{false};
std::atomic<int> g_exit_code{0};
// From the start of run() until its loop has ended: quit() is heard.
std::atomic<bool> g_loop_alive{false};
GApplication* g_app = nullptr;  // the single-instance guard, once claimed
bool g_gtk_ready = false;

Runtime* current(uint64_t generation) {
    return g_runtime && g_runtime->generation == generation ? g_runtime : nullptr;
}

// Queues fn for the main loop; never runs it inline, so a handler may close
// the window or answer while the engine is still inside its own callback.
void post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may unwind into GLib.
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers a request of the page's scheme with bytes of our own.
void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                    const char* content_type) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Hands everything in the outbox to the page's open request, if it has one.
void flush_outbox(Runtime* rt) {
    if (!rt->waiting || rt->outbox.empty()) return;
    WebKitURISchemeRequest* request = std::exchange(rt->waiting, nullptr);
    std::string batch = record_batch(rt->outbox);
    rt->outbox.clear();
    finish_request(request, 200, "OK", std::move(batch), "application/json");
    g_object_unref(request);
}

void send_record(Runtime* rt, std::string record) {
    rt->outbox.push_back(std::move(record));
    flush_outbox(rt);
}

// Answers the page's open request with nothing and lets it go.
void release_waiting(Runtime* rt) {
    if (WebKitURISchemeRequest* request = std::exchange(rt->waiting, nullptr)) {
        finish_request(request, 200, "OK", "[]", "application/json");
        g_object_unref(request);
    }
}

// A new document: what was meant for the old one is dropped, as its calls and
// listeners are gone with it.
void reset_channel(Runtime* rt) {
    rt->outbox.clear();
    release_waiting(rt);
}

void begin_move(Runtime* rt) {
    if (!rt->window) return;
    GdkWindow* gdk_window = gtk_widget_get_window(rt->window);
    if (!gdk_window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(rt->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkScreen* screen = nullptr;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    // The page's message arrives after the press; once the button is up there
    // is nothing left to drag, and starting a move would leave it hanging.
    if (!(mask & GDK_BUTTON1_MASK)) return;
    guint32 time = rt->last_press.valid ? rt->last_press.time : GDK_CURRENT_TIME;
    gtk_window_begin_move_drag(GTK_WINDOW(rt->window), 1, x, y, time);
}

class GtkHostWindow final : public Window {
public:
    explicit GtkHostWindow(uint64_t generation) : generation_(generation) {}

    void start_drag() override {
        on_main([](Runtime* rt) { begin_move(rt); });
    }
    void close() override {
        on_main([](Runtime* rt) { gtk_window_close(GTK_WINDOW(rt->window)); });
    }
    void minimize() override {
        on_main([](Runtime* rt) { gtk_window_iconify(GTK_WINDOW(rt->window)); });
    }
    void show_and_focus() override {
        on_main([](Runtime* rt) {
            gtk_widget_show(rt->window);
            gtk_window_deiconify(GTK_WINDOW(rt->window));
            gtk_window_present_with_time(GTK_WINDOW(rt->window), GDK_CURRENT_TIME);
        });
    }
    void emit(const std::string& event, const std::string& payload_json) override {
        auto record = emit_record(event, payload_json);
        if (!record) return;  // not JSON: nothing the page could read
        on_main([record = std::move(*record)](Runtime* rt) { send_record(rt, record); });
    }

private:
    void on_main(std::function<void(Runtime*)> fn) {
        post_to_main([generation = generation_, fn = std::move(fn)] {
            Runtime* rt = current(generation);
            if (rt && rt->window) fn(rt);
        });
    }

    uint64_t generation_;
};

Reply make_reply(uint64_t generation, std::string id) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    return [generation, id = std::move(id), settled](Result<std::string> answer) {
        if (settled->exchange(true)) return;  // a call settles exactly once
        bool ok = answer.ok();
        std::string text = ok ? std::move(answer).value() : answer.error();
        post_to_main([generation, id, ok, text = std::move(text)] {
            Runtime* rt = current(generation);
            if (!rt) return;
            auto record = settle_record(id, ok, text);
            if (!record) record = settle_record(id, false, INVALID_ANSWER_TEXT);
            if (record) send_record(rt, std::move(*record));
        });
    };
}

std::optional<std::string> string_arg(const std::string& args_json, const char* key) {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The host's own operations, after the permission table allowed them.
void run_host_operation(Runtime* rt, const std::string& operation, const std::string& args_json,
                        const Reply& reply) {
    if (operation == "event.listen" || operation == "event.unlisten") {
        // Listeners live in the page; the grant is what this call checks.
        if (operation == "event.listen" && !string_arg(args_json, "event")) {
            reply(Error{"invalid arguments: event"});
            return;
        }
        reply(std::string("null"));
    } else if (operation == "window.start_dragging") {
        begin_move(rt);
        reply(std::string("null"));
    } else if (operation == "window.internal_toggle_maximize") {
        GtkWindow* window = GTK_WINDOW(rt->window);
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        reply(std::string("null"));
    } else if (operation == "window.minimize") {
        gtk_window_iconify(GTK_WINDOW(rt->window));
        reply(std::string("null"));
    } else if (operation == "window.close") {
        reply(std::string("null"));
        post_to_main([generation = rt->generation] {
            if (Runtime* r = current(generation); r && r->window) gtk_window_close(GTK_WINDOW(r->window));
        });
    } else if (operation == "link.open") {
        auto url = string_arg(args_json, "url");
        if (!url) {
            reply(Error{"invalid arguments: url"});
            return;
        }
        Result<void> opened = open_link(*url);
        reply(opened.ok() ? Result<std::string>(std::string("null")) : Result<std::string>(Error{opened.error()}));
    } else {
        reply(Error{command_not_found_text(std::string(HOST_OPERATION_PREFIX) + operation)});
    }
}

void handle_call(Runtime* rt, BridgeMessage message) {
    Reply reply = make_reply(rt->generation, message.id);
    if (message.name.starts_with(HOST_OPERATION_PREFIX)) {
        std::string operation = message.name.substr(HOST_OPERATION_PREFIX.size());
        const auto& allows = rt->options.allows_operation;
        if (!allows || !allows(operation, rt->options.window.label)) {
            reply(Error{operation_refused_text(message.name)});
            return;
        }
        run_host_operation(rt, operation, message.args_json, reply);
        return;
    }
    if (!rt->options.on_command) {
        reply(Error{command_not_found_text(message.name)});
        return;
    }
    bool handled = false;
    try {
        handled = rt->options.on_command(Call{message.name, std::move(message.args_json)}, rt->main_handle, reply);
    } catch (...) {
        reply(Error{CALL_FAILED_TEXT});
        return;
    }
    if (!handled) reply(Error{command_not_found_text(message.name)});
}

// The whole body of a request, or nothing when it has none or it cannot be read.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return std::nullopt;
    std::string body;
    bool ok = true;
    char chunk[16384];
    for (;;) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr)) {
            ok = false;
            break;
        }
        body.append(chunk, read);
        if (read < sizeof chunk) break;
    }
    g_object_unref(stream);
    if (!ok) return std::nullopt;
    return body;
}

// Only our own page may talk to the launcher: the request comes from our
// view while it shows the page, is sent to the page's own origin from that
// origin, as a POST. Every host of the scheme answers with the page, so a
// document or a request at another host is not ours.
bool bridge_request_allowed(Runtime* rt, WebKitURISchemeRequest* request) {
    if (!rt || !rt->view || webkit_uri_scheme_request_get_web_view(request) != rt->view) return false;
    const char* document = webkit_web_view_get_uri(rt->view);
    if (!document || !is_page_uri(document)) return false;
    const char* target = webkit_uri_scheme_request_get_uri(request);
    if (!target || !is_page_uri(target)) return false;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return bridge_origin_allowed(origin ? std::optional<std::string_view>(origin) : std::nullopt);
}

void on_bridge_request(Runtime* rt, WebKitURISchemeRequest* request, std::string_view path) {
    if (!bridge_request_allowed(rt, request)) {
        finish_request(request, 403, "Forbidden", "", "text/plain");
        return;
    }
    if (path == BRIDGE_NEXT_PATH) {
        // A page asks again only once its last request was answered; a second
        // open one means the first is gone, so it gets nothing more.
        release_waiting(rt);
        rt->waiting = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        flush_outbox(rt);
        return;
    }
    std::optional<std::string> body = request_body(request);
    std::optional<BridgeMessage> message = body ? parse_bridge_message(*body) : std::nullopt;
    if (!message) {
        finish_request(request, 400, "Bad Request", "", "text/plain");
        return;
    }
    // Taken: the answer follows through the page's open request.
    finish_request(request, 204, "No Content", "", "text/plain");
    handle_call(rt, std::move(*message));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    Runtime* rt = g_runtime;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string_view request_path = path ? path : "";
    if (request_path == BRIDGE_CALL_PATH || request_path == BRIDGE_NEXT_PATH) {
        on_bridge_request(rt, request, request_path);
        return;
    }
    std::optional<Asset> asset;
    if (rt && rt->options.serve_asset) {
        try {
            asset = rt->options.serve_asset(request_path);
        } catch (...) {
            asset.reset();
        }
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_request(request, 200, "OK", std::move(asset->bytes), asset->content_type.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (Runtime* rt = g_runtime; rt && event == WEBKIT_LOAD_COMMITTED) reset_channel(rt);
}

// The bridge trusts only our own page, so the view never leaves it: other
// addresses (a dropped file, a followed link, another host of the page's
// scheme, in the window or a frame) and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && is_page_uri(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page is the launcher's whole interface, not a web page to browse: the
// engine's menu would offer to reload it in the middle of a download or an
// update, or to go back. There is no menu at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// The page's alert is the launcher's own message box: a modal dialog of the
// window, titled as the page titles the window, with the message as plain
// text and one button. The page waits until it is closed, as for the engine's
// own alert.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script_dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(script_dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    // WebDriver sees, reads and answers only the engine's own dialog.
    if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
    Runtime* rt = g_runtime;
    if (!rt || !rt->window) return FALSE;
    GtkWindow* parent = GTK_WINDOW(rt->window);
    const char* page_title = webkit_web_view_get_title(view);
    const char* title = page_title && *page_title ? page_title : gtk_window_get_title(parent);

    GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                            webkit_script_dialog_get_message(script_dialog));
    gtk_window_set_title(GTK_WINDOW(box), title ? title : "");
    if (GdkPixbuf* icon = gtk_window_get_icon(parent)) gtk_window_set_icon(GTK_WINDOW(box), icon);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_add_button(GTK_DIALOG(box), ALERT_BUTTON_TEXT, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    g_signal_connect_swapped(box, "response", G_CALLBACK(gtk_widget_destroy), box);
    // However the box goes (its button, Escape, the window closing), the
    // page's alert returns then, and only then.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* answered = static_cast<WebKitScriptDialog*>(data);
                         webkit_script_dialog_close(answered);
                         webkit_script_dialog_unref(answered);
                     }),
                     webkit_script_dialog_ref(script_dialog));
    gtk_widget_show(box);
    return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    if (Runtime* rt = g_runtime; rt && event->type == GDK_BUTTON_PRESS && event->button == 1) {
        rt->last_press = Press{true, event->time};
    }
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer) {
    Runtime* rt = g_runtime;
    if (!rt) return;
    rt->window = nullptr;
    rt->view = nullptr;
    g_main_loop_quit(rt->loop);
}

gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    Runtime* rt = g_runtime;
    if (rt && rt->options.on_second_instance) {
        try {
            rt->options.on_second_instance(rt->window ? rt->main_handle.get() : nullptr, std::move(args),
                                           cwd ? cwd : "");
        } catch (...) {
            // The other copy only waits for the hand-over to be taken.
        }
    }
    return 0;
}

void on_activate(GApplication*, gpointer) {
    // Only a copy started without a command line activates; treat it as a hand-over.
    Runtime* rt = g_runtime;
    if (rt && rt->options.on_second_instance) {
        try {
            rt->options.on_second_instance(rt->window ? rt->main_handle.get() : nullptr, {}, "");
        } catch (...) {
        }
    }
}

#if LAUNCHER_AUTOMATION
// The driver asks for a browsing context when its session starts; the one
// window's view is it, already showing the page.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    Runtime* rt = g_runtime;
    return rt ? rt->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    Runtime* rt = g_runtime;
    if (!rt) return;
    // The driver matches a session's "browserName" against this name.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, rt->options.application_id.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

// Ending the session asks the view to close; without an answer the driver
// kills the process instead of letting it end normally.
void on_automation_close(WebKitWebView*, gpointer) {
    if (Runtime* rt = g_runtime; rt && rt->window) gtk_window_close(GTK_WINDOW(rt->window));
}
#endif

// An X11 window manager draws no shadow for a window without decorations.
// Under a compositing manager GTK draws one itself around a window that
// decorates itself; a hidden, empty title bar leaves nothing of that
// decoration but the shadow, so the page still draws the whole window and its
// own title bar. Square corners keep the page's corners from being cut off.
void give_undecorated_window_a_shadow(GtkWindow* window) {
    GtkWidget* titlebar = gtk_event_box_new();
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(window, titlebar);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "decoration { border-radius: 0; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void build_window(Runtime* rt) {
    const WindowSettings& ws = rt->options.window;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(PAGE_SCHEME).c_str(), on_scheme_request, nullptr,
                                           nullptr);
    // Module scripts are fetched in CORS mode, also from the page's own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                std::string(PAGE_SCHEME).c_str());

    // No script message handler: turning its messages into values would load
    // the engine's JavaScript machine into this process. The bridge talks
    // over the page's own scheme instead.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string source(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

#if LAUNCHER_AUTOMATION
    const bool automation = rt->options.automation;
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    // The property can only be given at construction.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
#else
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
#endif
    g_object_unref(content);
    g_object_unref(context);
    rt->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(rt->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#if LAUNCHER_AUTOMATION
    if (automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), nullptr);
#endif

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    rt->window = window;
    if (g_app && GTK_IS_APPLICATION(g_app)) gtk_window_set_application(GTK_WINDOW(window), GTK_APPLICATION(g_app));
    gtk_window_set_title(GTK_WINDOW(window), ws.title.c_str());
    if (!ws.decorations && ws.shadow && gdk_screen_is_composited(gtk_widget_get_screen(window))) {
        give_undecorated_window_a_shadow(GTK_WINDOW(window));
        // Size hints would count the shadow into the size and shrink the
        // page; a fixed-size window is sized by its content instead.
        gtk_widget_set_size_request(view, ws.width, ws.height);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    } else {
        gtk_window_set_decorated(GTK_WINDOW(window), ws.decorations ? TRUE : FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
        GdkGeometry geometry{};
        geometry.min_width = geometry.max_width = ws.width;
        geometry.min_height = geometry.max_height = ws.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_resizable(GTK_WINDOW(window), ws.resizable ? TRUE : FALSE);
    }
    if (ws.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (ws.icon_size > 0 &&
        ws.icon_rgba.size() == static_cast<std::size_t>(ws.icon_size) * static_cast<std::size_t>(ws.icon_size) * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(ws.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ws.icon_size,
                                                   ws.icon_size, ws.icon_size * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

    webkit_web_view_load_uri(rt->view, std::string(PAGE_START_URI).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(view);
}

// Without a session bus nothing can be handed over. A lock on a file of this
// user's runtime folder still keeps a second copy from running beside the
// first; where no lock can be had, this copy goes on alone.
Claim claim_without_bus(const std::string& application_id) {
    const auto lock_file = os::user_runtime_dir() / (application_id + ".lock");
    return os::hold_exclusive_lock(lock_file) == EWOULDBLOCK ? Claim::AlreadyRunning : Claim::Primary;
}

std::string display_name() {
    if (const char* d = std::getenv("WAYLAND_DISPLAY"); d && *d) return d;
    if (const char* d = std::getenv("DISPLAY"); d && *d) return d;
    return "";
}

}  // namespace

Claim claim_single_instance(const std::string& application_id, int argc, char** argv) {
    if (g_app) return Claim::Primary;
    // GtkApplication opens the display when it becomes the primary copy and
    // ends the process if it cannot; without a display the plain GApplication
    // guards the same bus name, so the hand-over still works and run() can
    // report the missing display as an error.
    g_gtk_ready = gtk_init_check(nullptr, nullptr);
    if (!g_application_id_is_valid(application_id.c_str())) return Claim::Primary;
    const auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    GApplication* app = g_gtk_ready ? G_APPLICATION(gtk_application_new(application_id.c_str(), flags))
                                    : g_application_new(application_id.c_str(), flags);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_clear_error(&error);
        g_object_unref(app);
        return claim_without_bus(application_id);
    }
    g_app = app;
    if (g_application_get_is_remote(app)) {
        g_application_run(app, argc, argv);
        return Claim::HandedOver;
    }
    // GLib registers an application that finds no session bus as one that is
    // not unique at all.
    if (!g_application_get_dbus_connection(app)) return claim_without_bus(application_id);
    return Claim::Primary;
}

Result<int> run(HostOptions options) {
    if (g_runtime) return Error{"the host is already running"};
    if (!g_gtk_ready) g_gtk_ready = gtk_init_check(nullptr, nullptr);
    if (!g_gtk_ready) return Error{"cannot open display: " + display_name()};

    auto rt = std::make_unique<Runtime>();
    rt->options = std::move(options);
    rt->generation = ++g_generation;
    rt->loop = g_main_loop_new(nullptr, FALSE);
    rt->main_handle = std::make_shared<GtkHostWindow>(rt->generation);
    g_runtime = rt.get();
    g_loop_alive.store(true);

    build_window(rt.get());
    if (!g_quit_requested.load()) g_main_loop_run(rt->loop);
    g_loop_alive.store(false);

    // Nothing reads the page's open request any more.
    if (rt->waiting) g_object_unref(std::exchange(rt->waiting, nullptr));
    if (rt->window) {
        g_signal_handlers_disconnect_by_func(rt->window, reinterpret_cast<gpointer>(on_window_destroy), nullptr);
        gtk_widget_destroy(rt->window);
        rt->window = nullptr;
        rt->view = nullptr;
    }
    g_runtime = nullptr;
    g_main_loop_unref(rt->loop);
    int code = g_exit_code.exchange(0);
    g_quit_requested.store(false);
    return code;
}

bool quit(int exit_code) {
    g_exit_code.store(exit_code);
    g_quit_requested.store(true);
    post_to_main([generation = g_generation.load()] {
        if (Runtime* rt = current(generation)) g_main_loop_quit(rt->loop);
    });
    return g_loop_alive.load();
}

Result<void> open_link(const std::string& address) {
    if (!link_allowed(address)) return Error{link_refused_text(address)};
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "failed to open the address";
        g_clear_error(&error);
        return Error{text};
    }
    return {};
}

}  // namespace launcher::host
