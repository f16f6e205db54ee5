// Test helper: saves what the X server shows in a rectangle as a PNG, or the
// picture of one window with its transparency (a window that draws its own
// shadow keeps it in its alpha channel).
//
//   x_screenshot <file.png> [<x> <y> <width> <height>]
//   x_screenshot <file.png> --window <id>
//   x_screenshot --composited      exit status 0 once a compositing manager runs
//
// The whole screen without a rectangle. Reads DISPLAY like any X client.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--composited") {
        return gdk_init_check(nullptr, nullptr) && gdk_screen_is_composited(gdk_screen_get_default()) ? 0 : 1;
    }
    const bool one_window = argc == 4 && std::string_view(argv[2]) == "--window";
    if (argc != 2 && argc != 6 && !one_window) {
        std::fputs("usage: x_screenshot <file.png> [<x> <y> <width> <height> | --window <id>]\n", stderr);
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fputs("x_screenshot: cannot open display\n", stderr);
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    if (one_window) {
        root = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(),
                                                      static_cast<Window>(std::strtoul(argv[3], nullptr, 0)));
        if (!root) {
            std::fputs("x_screenshot: no such window\n", stderr);
            return 1;
        }
    }
    int x = 0, y = 0, width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    if (argc == 6) {
        x = std::atoi(argv[2]);
        y = std::atoi(argv[3]);
        width = std::atoi(argv[4]);
        height = std::atoi(argv[5]);
    }
    GdkPixbuf* image = gdk_pixbuf_get_from_window(root, x, y, width, height);
    if (!image) {
        std::fputs("x_screenshot: cannot read the screen\n", stderr);
        return 1;
    }
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(image, argv[1], "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
        std::fprintf(stderr, "x_screenshot: %s\n", error ? error->message : "cannot save");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
