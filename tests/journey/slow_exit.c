// Loaded into the launcher alone (LD_PRELOAD) by a test: an end of the
// process through exit() lingers for 20 seconds after the program's own
// static objects have been destroyed. Work that still runs on other threads
// then meets them destroyed and the sanitizers report it -- a window that is
// otherwise a few milliseconds wide. An end that runs no exit handlers does
// not linger at all.
#include <stdlib.h>
#include <unistd.h>

static void linger(void) { sleep(20); }

__attribute__((constructor)) static void install(void) {
    // The launcher's own children (web processes, platform clients) end as usual.
    unsetenv("LD_PRELOAD");
    // Registered before any of the program's own objects exist, so it runs
    // after all of them are gone.
    atexit(linger);
}
