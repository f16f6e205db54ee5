/*
 * Starts POSIX threads with a chosen stack size, either detached or joined. The body and its
 * argument travel in a heap Start record, which the new thread takes over and frees after the body
 * returns.
 */
#include "os/thread.hpp"

#include <pthread.h>

#include <memory>

namespace launcher::os {
namespace {

struct Start {
    void (*body)(void*);
    void* arg;
};

void* thread_main(void* start) {
    const std::unique_ptr<Start> owned(static_cast<Start*>(start));
    owned->body(owned->arg);
    return nullptr;
}

int start_thread(size_t stack_bytes, bool detached, void (*body)(void*), void* arg, pthread_t& thread) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_bytes);
    auto* start = new Start{body, arg};
    const int rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    // When creation fails no thread owns the record, so it is freed here.
    if (rc != 0) delete start;
    return rc;
}

}  // namespace

int start_detached_thread(size_t stack_bytes, void (*body)(void*), void* arg) {
    pthread_t thread;
    return start_thread(stack_bytes, true, body, arg, thread);
}

int run_on_thread_and_wait(size_t stack_bytes, void (*body)(void*), void* arg) {
    pthread_t thread;
    if (const int rc = start_thread(stack_bytes, false, body, arg, thread); rc != 0) return rc;
    // Joining makes the call return only after the body has finished.
    pthread_join(thread, nullptr);
    return 0;
}

}  // namespace launcher::os
