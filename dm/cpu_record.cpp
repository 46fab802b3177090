/*
 * Keeps the list of CPU records that device code expects, along with the logging setup and the
 * fatal stops. Records are zeroed, numbered and linked from first_cpu as they are created, and
 * interrupt and A20 calls only change fields in them. Resetting a record restarts the guest from
 * its firmware unless s3_shutdown_flag is set. Several other entry points do nothing or return a
 * fixed result, because there is no CPU state here to show, save or load.
 */
#include "dm/cpu_record.h"

#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/machine.h"
#include "dm/zalt_win.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

CPUState *first_cpu;
CPUState *cpu_single_env;
CPUState *cur_cpu;
int s3_shutdown_flag;
int loglevel;
FILE *logfile = stderr;

// The entry with mask 0 ends the table; the loops over it stop there.
const CPULogItem cpu_log_items[] = {
    {0x1, "out_asm", "show generated host assembly code for each compiled TB"},
    {0x2, "in_asm", "show target assembly code for each compiled TB"},
    {0x4, "op", "show micro ops for each compiled TB"},
    {0x8, "op_opt", "show micro ops after optimization for each compiled TB"},
    {0x10, "int", "show interrupts/exceptions in short format"},
    {0x20, "exec", "show trace before each executed TB (lots of logs)"},
    {0x100, "cpu", "show CPU state before block translation"},
    {0x40, "pcall", "show protected mode far calls/returns/exceptions"},
    {0, nullptr, nullptr},
};

CPUX86State *cpu_x86_init(void)
{
    CPUX86State *env = static_cast<CPUX86State *>(gorf_mallocz(sizeof *env));
    if (!env)
        return nullptr;
    // One dirty byte per 4096-byte page, so 1 GiB of RAM needs 262144 bytes. The map is shared, so
    // it is allocated once, by the first record created after the RAM size is known.
    if (!phys_ram_dirty && phys_ram_size) {
        phys_ram_dirty = static_cast<uint8_t *>(gorf_mallocz(phys_ram_size / 4096));
        if (!phys_ram_dirty) {
            gorf_free(env);
            return nullptr;
        }
    }
    // link points at the pointer to be filled in, so an empty list needs no special case. The
    // number of records passed becomes the new index: the third record gets 2.
    CPUState **link = &first_cpu;
    int index = 0;
    while (*link) {
        link = &(*link)->next_cpu;
        ++index;
    }
    env->cpu_index = index;
    *link = env;
    if (!cpu_single_env && shared_page)
        cpu_single_env = env;
    return env;
}

void cpu_x86_close(CPUX86State *env)
{
    gorf_free(env);
}

void cpu_interrupt(CPUState *env, int mask)
{
    env->interrupt_request |= mask;
}

void cpu_reset_interrupt(CPUState *env, int mask)
{
    env->interrupt_request &= ~mask;
}

void cpu_x86_set_a20(CPUX86State *env, int a20_state)
{
    // Any nonzero state counts as 1, to compare with the single bit 20 of the mask. Switching on
    // gives 0xFFFFFFFF and switching off gives 0xFFEFFFFF, which drops address bit 20.
    a20_state = a20_state != 0;
    if (uint32_t(a20_state) != ((env->a20_mask >> 20) & 1))
        env->a20_mask = ~(1u << 20) | (uint32_t(a20_state) << 20);
}

// A reset that is not the S3 path's restarts the guest's processor from
// its firmware; the devices are reset beside it.
void cpu_reset(CPUX86State *)
{
    if (s3_shutdown_flag)
        return;
    fprintf(logfile, "domain %d reboots from its firmware\n", domid);
    vyr_restart_fv();
}

void cpu_dump_state(CPUState *, FILE *, int) {}

void cpu_save(void *, void *) {}

int cpu_load(void *, void *, int)
{
    return 0;
}

void *vmmouse_init(void *)
{
    return nullptr;
}

void cpu_set_log(int log_flags)
{
    loglevel = log_flags;
}

void cpu_set_log_filename(const char *filename)
{
    FILE *file = fopen(filename, "w");
    if (!file) {
        perror(filename);
        _exit(1);
    }
    setvbuf(file, nullptr, _IOLBF, 0);
    logfile = file;
    // Standard output and error are pointed at the log as well, so output written directly to them
    // lands in the same file.
    dup2(fileno(file), STDOUT_FILENO);
    dup2(fileno(file), STDERR_FILENO);
}

// Turns a comma-separated list into a mask: "int,cpu" gives 0x10 | 0x100 = 0x110, and "all" gives
// 0x17F. One unknown or empty name makes the whole result 0, even after names that matched.
int cpu_str_to_log_mask(const char *text)
{
    int mask = 0;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t length = end ? size_t(end - p) : strlen(p);
        if (length == 3 && !memcmp(p, "all", 3)) {
            for (const CPULogItem *item = cpu_log_items; item->mask; ++item)
                mask |= item->mask;
        } else {
            const CPULogItem *item = cpu_log_items;
            // The name in the list is not terminated, so lengths are compared first; this also
            // keeps "op" from matching "op_opt".
            for (; item->mask; ++item)
                if (strlen(item->name) == length && !memcmp(p, item->name, length))
                    break;
            if (!item->mask)
                return 0;
            mask |= item->mask;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return mask;
}

void dump_exec_info(FILE *, int (*)(FILE *, const char *, ...)) {}
void monitor_disas(CPUState *, uint64_t, int, int, int) {}
void irq_info(void) {}
void pic_info(void) {}

void hw_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "gorf: hardware error: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    for (CPUState *env = first_cpu; env; env = env->next_cpu)
        fprintf(stderr, "CPU #%d:\n", env->cpu_index);
    va_end(args);
    // abort raises SIGABRT and does not run exit handlers.
    abort();
}

void cpu_abort(CPUState *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "gorf: fatal: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}
