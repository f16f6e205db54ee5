/* LD_PRELOAD timer for bench/window.sh. It notes the moment main() is
 * entered, follows the first web view that is told to load an address, and
 * when WebKit reports that load finished it writes one line to the file named
 * by PAGE_TIMER_OUT:
 *
 *   load_ms=<main() to load-finished> rss_mib=<sum> ui_mib=<n> web_mib=<n> net_mib=<n> other_mib=<n>
 *   pss_mib=<sum> processes=<n>
 *
 * The resident memory (VmRSS) of the process and of every process below it
 * (WebKit's web and network processes) is read PAGE_TIMER_SETTLE_MS after the
 * load finished (default 2000), so that start-up work done after the page has
 * settled. pss_mib is the proportional set size summed over the same
 * processes: a page shared by several of them (a library's code) counts once
 * in all. then the process ends at once with status 0. With
 * PAGE_TIMER_SMAPS=PREFIX, each process's /proc/PID/smaps is copied to
 * PREFIX.ui, PREFIX.web and PREFIX.net at the same moment, to see where the
 * memory goes.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib-object.h>
#include <webkit2/webkit2.h>

static double main_entered_ms;
static double load_finished_ms;
static int following;

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;

static int timed_main(int argc, char** argv, char** envp) {
    main_entered_ms = now_ms();
    return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
    start_fn real_start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
    real_main = main;
    return real_start(timed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* Proportional set size (KiB) of a process; 0 when it cannot be read. */
static long read_pss(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
    FILE* f = fopen(path, "r");
    long pss = 0;
    if (!f) return 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Pss:", 4) == 0) pss = atol(line + 4);
    fclose(f);
    return pss;
}

/* Parent pid and VmRSS (KiB) of a process; 0 when it cannot be read. */
static int read_process(pid_t pid, pid_t* parent, long* rss_kib, char* name, size_t name_size) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    *parent = 0;
    *rss_kib = 0;
    name[0] = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Name:", 5) == 0) sscanf(line + 5, "%63s", name);
        else if (strncmp(line, "PPid:", 5) == 0) *parent = (pid_t)atol(line + 5);
        else if (strncmp(line, "VmRSS:", 6) == 0) *rss_kib = atol(line + 6);
    }
    fclose(f);
    (void)name_size;
    return 1;
}

static int is_below(pid_t pid, pid_t root) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        pid_t parent;
        long rss;
        char name[64];
        if (!read_process(pid, &parent, &rss, name, sizeof name)) return 0;
        if (parent == root) return 1;
        pid = parent;
    }
    return 0;
}

static void copy_smaps(pid_t pid, const char* kind) {
    const char* prefix = getenv("PAGE_TIMER_SMAPS");
    if (!prefix) return;
    char from_path[64], to_path[4096];
    snprintf(from_path, sizeof from_path, "/proc/%d/smaps", (int)pid);
    snprintf(to_path, sizeof to_path, "%s.%s", prefix, kind);
    FILE* from = fopen(from_path, "r");
    FILE* to = from ? fopen(to_path, "w") : NULL;
    if (to) {
        char buffer[8192];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, from)) > 0) fwrite(buffer, 1, n, to);
        fclose(to);
    }
    if (from) fclose(from);
}

static gboolean report(gpointer unused) {
    (void)unused;
    const pid_t self = getpid();
    long ui = 0, web = 0, net = 0, other = 0, pss = 0;
    int processes = 0;
    DIR* proc = opendir("/proc");
    struct dirent* d;
    while (proc && (d = readdir(proc))) {
        const pid_t pid = (pid_t)atol(d->d_name);
        if (pid <= 0 || (pid != self && !is_below(pid, self))) continue;
        pid_t parent;
        long rss;
        char name[64];
        if (!read_process(pid, &parent, &rss, name, sizeof name)) continue;
        ++processes;
        pss += read_pss(pid);
        if (pid == self) {
            ui += rss;
            copy_smaps(pid, "ui");
        } else if (strstr(name, "WebKitWebProces")) {
            web += rss;
            copy_smaps(pid, "web");
        } else if (strstr(name, "WebKitNetworkPr")) {
            net += rss;
            copy_smaps(pid, "net");
        } else {
            other += rss;
        }
    }
    if (proc) closedir(proc);
    const char* out = getenv("PAGE_TIMER_OUT");
    FILE* f = out ? fopen(out, "a") : stderr;
    if (f) {
        fprintf(f,
                "load_ms=%.1f rss_mib=%.1f ui_mib=%.1f web_mib=%.1f net_mib=%.1f other_mib=%.1f pss_mib=%.1f "
                "processes=%d\n",
                load_finished_ms - main_entered_ms, (ui + web + net + other) / 1024.0, ui / 1024.0, web / 1024.0,
                net / 1024.0, other / 1024.0, pss / 1024.0, processes);
        if (f != stderr) fclose(f);
    }
    _exit(0);
    return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)view;
    (void)unused;
    if (event != WEBKIT_LOAD_FINISHED || load_finished_ms > 0) return;
    load_finished_ms = now_ms();
    const char* settle = getenv("PAGE_TIMER_SETTLE_MS");
    g_timeout_add(settle ? (guint)atoi(settle) : 2000, report, NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    typedef void (*load_fn)(WebKitWebView*, const gchar*);
    static load_fn real_load;
    if (!real_load) real_load = (load_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
    if (!following) {
        following = 1;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    }
    real_load(view, uri);
}
