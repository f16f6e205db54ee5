// Test helper: saves what the X server shows in a rectangle as a PNG.
//
//   x_screenshot <file.png> [<x> <y> <width> <height>]
//
// The whole screen without a rectangle. Reads DISPLAY like any X client.
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fputs("usage: x_screenshot <file.png> [<x> <y> <width> <height>]\n", stderr);
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fputs("x_screenshot: cannot open display\n", stderr);
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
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
