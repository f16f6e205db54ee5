/*
 * Closes a given process's window from outside, the way a window manager's close button does.
 * client_window scans the direct children of the root window for one whose _NET_WM_PID property
 * equals the pid, that is viewable, and that lists WM_DELETE_WINDOW among its WM_PROTOCOLS.
 * close_window_of opens its own display connection and retries that scan every 50 ms for up to 20
 * seconds. It then sends the WM_PROTOCOLS client message to the window it found.
 */
#include "window_close.hpp"

#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>

namespace launcher::test {

using namespace std::chrono_literals;

namespace {

// The viewable top-level window of `pid` that takes WM_DELETE_WINDOW, or 0.
Window client_window(Display* display, pid_t pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib returns format-32 property data as an array of long, so the single CARDINAL is read
        // as unsigned long before it is compared with the pid.
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            XWindowAttributes attributes{};
            Atom* protocols = nullptr;
            int protocol_count = 0;
            // Unmapped windows of the same process are skipped; a window counts only if it is
            // viewable and accepts WM_DELETE_WINDOW.
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                XGetWMProtocols(display, children[i], &protocols, &protocol_count)) {
                for (int p = 0; p < protocol_count; ++p) {
                    if (protocols[p] == delete_atom) found = children[i];
                }
                XFree(protocols);
            }
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool close_window_of(const std::string& display_name, pid_t pid) {
    // The unique_ptr closes the connection on every return, including the ones that give false.
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()), XCloseDisplay);
    if (!display) return false;
    Window window = 0;
    if (!eventually([&] { return (window = client_window(display.get(), pid)) != 0; }, 20s)) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
    return true;
}

}  // namespace launcher::test
