// Console output of the core: every message is formatted here and handed to
// the host's print function whole. There is no log buffer and no filter; a
// level tag at the start of a message is part of its text.
#pragma once

#include "core/recursive_lock.h"
#include "core/types.h"

namespace vyr {

// Serialises console output; nested use on one CPU only deepens it.
extern spinlock_recursive_t console_lock;

// Raised and lowered around register dumps and panics.
extern int print_everything;

extern "C" {
// Nonzero while start-up diagnostics are printed.
extern int zalt_printk_enabled;
int zalt_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Console output routine: the caller holds console_lock; text reaches the
// host only while start-up diagnostics are on.
void __putstr(const char *text);

[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
extern bool opt_noreboot;

// Stop lines without callers, kept for their messages.
[[noreturn]] void __bug(const char *file, int line);
[[noreturn]] void __warn(const char *file, int line);

// Prints the address as "0x%lx" through fmt (the core has no symbol table).
void __print_symbol(const char *fmt, unsigned long address);

void console_start_sync();
void console_end_sync();
void console_start_log_everything();
void console_end_log_everything();

// Start-up banner and version lines; the banner goes through the console
// output routine, the version through printk.
struct console_version {
    int major, minor;
    const char *extra, *compile_by, *compile_domain, *compiler, *compile_date, *changeset;
};
void init_console(const char *const banner[6], const console_version &v);

}  // namespace vyr
