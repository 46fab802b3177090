// The virtual host processors: PCR pages, their LDT entries and FS binding.
#include "platform/cpu/host_cpu.h"

#include "platform/cpu/signal_stack.h"

#include <asm/ldt.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace platform::cpu {
namespace {

// The outcome of the one set-up: error is 0 or a negative errno, and count and pcrs are filled in
// only on full success, so a failure leaves 0 CPUs.
struct host_cpus {
    int error = 0;
    unsigned count = 0;
    uint8_t *pcrs = nullptr;
};

host_cpus g_cpus;

unsigned configured_count()
{
    const char *env = getenv("ZALT_CPUS");
    if (!env || !*env)
        return kDefaultHostCpus;
    char *end = nullptr;
    unsigned long n = strtoul(env, &end, 10);
    // Trailing characters are refused, and so is "-1", which strtoul turns into a huge value. An
    // unset or empty variable gives the default without a message.
    if (*end != '\0' || n < 1 || n > kMaxHostCpus) {
        fprintf(stderr, "ZALT_CPUS=%s ignored: give 1 to %u; using %u CPUs\n", env,
                kMaxHostCpus, kDefaultHostCpus);
        return kDefaultHostCpus;
    }
    return static_cast<unsigned>(n);
}

// Makes an LDT entry a data segment over one PCR: the limit counts bytes, so an access past
// kPcrSize faults. The LDT belongs to the process, so one write serves all its threads.
int write_ldt_entry(unsigned entry, const void *base)
{
    user_desc d;
    memset(&d, 0, sizeof d);
    d.entry_number = entry;
    d.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(base));
    d.limit = kPcrSize - 1;
    d.seg_32bit = 1;
    d.contents = 0;  // data, expand-up
    d.read_exec_only = 0;
    d.limit_in_pages = 0;
    d.seg_not_present = 0;
    d.useable = 1;
    // 0x11: write an entry in the current format.
    if (syscall(SYS_modify_ldt, 0x11, &d, sizeof d) != 0)
        return -errno;
    return 0;
}

void set_up()
{
    unsigned n = configured_count();
    void *p = mmap(nullptr, size_t(n) * kPcrSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        g_cpus.error = -errno;
        return;
    }
    auto *pcrs = static_cast<uint8_t *>(p);
    // Entry i describes PCR i, the pairing that host_cpu_selector and host_cpu_from_selector rely
    // on.
    for (unsigned i = 0; i < n; i++) {
        pcrs[i * kPcrSize + kPcrNumberOffset] = static_cast<uint8_t>(i);
        int rc = write_ldt_entry(i, pcrs + i * kPcrSize);
        if (rc != 0) {
            fprintf(stderr, "zalt: the host does not let this process set up its LDT "
                            "(modify_ldt: %s); the hypervisor cannot start\n", strerror(-rc));
            munmap(p, size_t(n) * kPcrSize);
            g_cpus.error = rc;
            return;
        }
    }
    g_cpus.pcrs = pcrs;
    g_cpus.count = n;
}

// Every fast-path instruction finds its CPU here: after the first call the
// set-up costs one test.
const host_cpus &cpus()
{
    // The static's initialization runs set_up once even when threads race here; a failed set-up is
    // not tried again.
    static const bool ready = (set_up(), true);
    (void)ready;
    return g_cpus;
}

uint16_t read_fs()
{
    uint16_t sel;
    asm volatile("mov %%fs, %0" : "=rm"(sel));
    return sel;
}

}  // namespace

int host_cpus_init()
{
    return cpus().error;
}

unsigned host_cpu_count()
{
    return cpus().count;
}

uint64_t host_cpu_active_mask()
{
    unsigned n = host_cpu_count();
    // Shifting by 64 would be undefined, hence the separate case; 4 CPUs give 0xF.
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

uint8_t *host_cpu_pcr(unsigned cpu)
{
    const host_cpus &c = cpus();
    return cpu < c.count ? c.pcrs + cpu * kPcrSize : nullptr;
}

uint16_t host_cpu_selector(unsigned cpu)
{
    // The index starts at bit 3, 4 selects the LDT and 3 is the RPL: CPU 2 gives 0x17.
    return static_cast<uint16_t>(cpu << 3 | 7);
}

int host_cpu_bind(unsigned cpu)
{
    // The count also forces the set-up, so the LDT entry exists before FS is loaded with its
    // selector; loading one without an entry would fault.
    if (cpu >= host_cpu_count())
        return -EINVAL;
    uint16_t sel = host_cpu_selector(cpu);
    asm volatile("mov %0, %%fs" : : "rm"(sel) : "memory");
    // The core's faults on this thread must find a stack to be handled on.
    ensure_signal_stack();
    return 0;
}

void host_cpu_unbind()
{
    // The null selector fails the low-bits test of host_cpu_from_selector, so host_cpu_current
    // then returns -1.
    uint16_t sel = 0;
    asm volatile("mov %0, %%fs" : : "rm"(sel) : "memory");
}

int host_cpu_from_selector(uint32_t selector)
{
    selector &= 0xFFFF;
    // Only an LDT selector with RPL 3 can name a CPU; one of the GDT, such as 0x23, is turned
    // away.
    if ((selector & 7) != 7)
        return -1;
    unsigned cpu = selector >> 3;
    return cpu < host_cpu_count() ? static_cast<int>(cpu) : -1;
}

int host_cpu_current()
{
    return host_cpu_from_selector(read_fs());
}

}  // namespace platform::cpu
