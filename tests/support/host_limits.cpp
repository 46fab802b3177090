// Runs a program on a host narrowed the way some hosts are, for the tests of
// what the system needs of its host:
//
//   host_limits <limit> <program> [arguments...]
//
// Limits: "no-modify_ldt", "no-personality" and "no-memfd_create" make that
// system call of every 32-bit program the command runs fail with EPERM (as a
// container's filter or a kernel built without it does); "one-cpu" gives it
// one host processor.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// i386 system call numbers: the programs under test are 32-bit.
struct refusable {
    const char *limit;
    unsigned nr;
} const kRefusable[] = {
    {"no-modify_ldt", 123},
    {"no-personality", 136},
    {"no-memfd_create", 356},
};

bool refuse(unsigned nr)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool apply(const char *limit)
{
    for (const refusable &r : kRefusable)
        if (strcmp(limit, r.limit) == 0)
            return refuse(r.nr);
    if (strcmp(limit, "one-cpu") == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    errno = EINVAL;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: host_limits <limit> <program> [arguments...]\n");
        return 2;
    }
    if (!apply(argv[1])) {
        fprintf(stderr, "host_limits: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "host_limits: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
