// The CPU record device code expects (the guest's virtual CPU itself runs in
// the hypervisor, so it carries no registers), the log mask and stream, and
// the fatal stops for impossible device states.
#pragma once

#include <stdint.h>
#include <stdio.h>

#define CPU_INTERRUPT_EXIT 0x01  // the request bit bottom halves and requests set

struct CPUX86State {
    uint32_t a20_mask;
    int interrupt_request;
    CPUX86State *next_cpu;
    int cpu_index;
    void *opaque;
    const char *cpu_model_str;
};
typedef CPUX86State CPUState;

extern CPUState *first_cpu;
extern CPUState *cpu_single_env;
extern CPUState *cur_cpu;

CPUX86State *cpu_x86_init(void);
void cpu_x86_close(CPUX86State *env);
void cpu_interrupt(CPUState *env, int mask);
void cpu_reset_interrupt(CPUState *env, int mask);
void cpu_x86_set_a20(CPUX86State *env, int a20_state);
void cpu_reset(CPUX86State *env);
void cpu_dump_state(CPUState *env, FILE *f, int flags);
void cpu_save(void *file, void *opaque);
int cpu_load(void *file, void *opaque, int version_id);
void *vmmouse_init(void *opaque);

extern int loglevel;
extern FILE *logfile;
struct CPULogItem {
    int mask;
    const char *name;
    const char *help;
};
extern const CPULogItem cpu_log_items[];
void cpu_set_log(int log_flags);
void cpu_set_log_filename(const char *filename);
int cpu_str_to_log_mask(const char *text);

// Monitor information that this machine has none of.
void dump_exec_info(FILE *f, int (*cpu_fprintf)(FILE *, const char *, ...));
void monitor_disas(CPUState *env, uint64_t pc, int nb_insn, int is_physical, int flags);
void irq_info(void);
void pic_info(void);

[[noreturn]] void hw_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void cpu_abort(CPUState *env, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Set when the S3 path resets the CPU record; the reset then stays silent.
extern int s3_shutdown_flag;
