// Threads whose stack size the launcher chooses: the standard library has
// no word for it.
#pragma once

#include <cstddef>

namespace launcher::os {

// Runs `body(arg)` on a new detached thread with a stack of `stack_bytes`.
// 0 or the error number when no thread could be started (`body` then never runs).
int start_detached_thread(size_t stack_bytes, void (*body)(void*), void* arg);

// Runs `body(arg)` on a new thread with a stack of `stack_bytes` and waits
// for it to end. 0 or the error number when no thread could be started.
int run_on_thread_and_wait(size_t stack_bytes, void (*body)(void*), void* arg);

}  // namespace launcher::os
