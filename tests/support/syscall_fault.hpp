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
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// From now on, the system call `number` on this thread fails with `error`;
// with `first_argument`, only the calls whose first argument (its low 32
// bits) is that value. False when no filter could be installed.
inline bool fail_syscall_on_this_thread(long number, int error,
                                        std::optional<std::uint32_t> first_argument = std::nullopt) {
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
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first_argument.value_or(0), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, first_argument ? SECCOMP_RET_ALLOW : refuse),
        BPF_STMT(BPF_RET | BPF_K, refuse),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// No thread can be started from this thread any more: both ways glibc
// creates one fail with EAGAIN, as when the system is out of threads.
inline bool fail_thread_starts_on_this_thread() {
    return fail_syscall_on_this_thread(SYS_clone3, EAGAIN) && fail_syscall_on_this_thread(SYS_clone, EAGAIN);
}

}  // namespace launcher::test
