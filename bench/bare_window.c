/* A bare WebKitGTK window: the yardstick for the launcher's own cost in
 * bench/window.sh. It shows a page folder the way the launcher shows its page
 * (700 x 600, undecorated, one web view filling the window) and does nothing
 * else: no bridge, no commands, no network of its own.
 *
 *   bare_window PAGE_FOLDER
 *
 * The folder is served under a scheme of its own, as the launcher serves its
 * embedded copy: the page names its scripts by absolute paths ("/assets/…"),
 * which as file addresses would point at the file system's root, and the page
 * would then show its static HTML without ever running a script. The page
 * finds no launcher to talk to and shows its error view.
 */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* page_folder;

static const char* content_type(const char* path) {
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
    };
    const size_t length = strlen(path);
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        const size_t n = strlen(types[i].extension);
        if (length > n && strcmp(path + length - n, types[i].extension) == 0) return types[i].type;
    }
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    gchar* file = NULL;
    gchar* bytes = NULL;
    gsize size = 0;
    if (path && !strstr(path, "..")) file = g_build_filename(page_folder, path, NULL);
    if (!file || !g_file_get_contents(file, &bytes, &size, NULL)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: %s PAGE_FOLDER\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    page_folder = argv[1];

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
    /* Module scripts are fetched in CORS mode, also from the page's own origin. */
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                "bare");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 700, 600);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
