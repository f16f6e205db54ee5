// Real system-call failures on demand, for the failures no file or socket
// can be made to produce (a close that reports a lost write, a thread that
// cannot be started). A seccomp filter makes the kernel refuse the call on
// the calling thread: the call does nothing and answers the given errno.
//
// A filter can never be taken back and is inherited by threads the calling
// thread starts later, so install it only on a thread of the test's own that
// does the one thing and ends.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace launcher::test {

#if defined(__x86_64__)
inline constexpr std::uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#endif

namespace detail {

// Makes the system call `number` on this thread fail with `error` when the
// low 32 bits of its first argument pass `test` (BPF_JEQ or BPF_JSET) against
// `value`; with `whatever_the_argument`, every call of it fails.
inline bool refuse_syscall_on_this_thread(long number, int error, std::uint16_t test, std::uint32_t value,
                                          bool whatever_the_argument) {
    const auto refuse = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // Little-endian: the low half of the first argument comes first.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, whatever_the_argument ? refuse : SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace detail

// From now on, the system call `number` on this thread fails with `error`;
// with `first_argument`, only the calls whose first argument (its low 32
// bits) is that value. False when no filter could be installed.
inline bool fail_syscall_on_this_thread(long number, int error,
                                        std::optional<std::uint32_t> first_argument = std::nullopt) {
    return detail::refuse_syscall_on_this_thread(number, error, BPF_JEQ, first_argument.value_or(0),
                                                 !first_argument);
}

// The same for the calls whose first argument has any of the bits of `flags`.
inline bool fail_syscall_with_flags_on_this_thread(long number, std::uint32_t flags, int error) {
    return detail::refuse_syscall_on_this_thread(number, error, BPF_JSET, flags, false);
}

// No thread can be started from this thread any more: both ways glibc
// creates one fail with EAGAIN, as when the system is out of threads.
inline bool fail_thread_starts_on_this_thread() {
    return fail_syscall_on_this_thread(SYS_clone3, EAGAIN) && fail_syscall_on_this_thread(SYS_clone, EAGAIN);
}

// No thread can be started from this thread any more (EAGAIN), while
// processes still can: glibc, told that clone3 does not exist, falls back to
// clone, and only a clone that makes a thread is refused.
inline bool fail_thread_starts_but_not_processes_on_this_thread() {
    return fail_syscall_on_this_thread(SYS_clone3, ENOSYS) &&
           fail_syscall_with_flags_on_this_thread(SYS_clone, CLONE_THREAD, EAGAIN);
}

}  // namespace launcher::test
