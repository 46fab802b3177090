// Console output: messages are formatted here and handed to the host whole.
#include "core/console.h"

#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/lib.h"
#include "include/shared/zalt_info.h"

extern "C" zalt_info_t zalt_info;

namespace vyr {

int zalt_printk_enabled;
spinlock_recursive_t console_lock = SPIN_LOCK_RECURSIVE_UNLOCKED;
int print_everything;
bool opt_noreboot;

namespace {

char printk_buf[1024];
char zalt_printk_buf[1024];

// The processor's own interrupt flag: the core never clears it, so finding
// it clear means something is badly wrong.
bool real_irqs_enabled()
{
    unsigned long flags;
    asm volatile("pushf; pop %0" : "=r"(flags));
    return flags & 0x200;
}

// The console's own assertion: the usual one would print through the
// console and fail again.
#define CONSOLE_ASSERT(p)                                                          \
    do {                                                                           \
        if (__builtin_expect(!(p), 0)) {                                           \
            zalt_info.zi_printf("Assertion '%s' failed, line %d, file %s\n", #p,   \
                                __LINE__, __FILE__);                               \
            zalt_info.zi_printf("BUG %s %s:%d\n", __func__, __FILE__, __LINE__);   \
            for (;;)                                                               \
                asm volatile("ud2");                                               \
        }                                                                          \
    } while (0)

void put_to_host(const char *text)
{
    zalt_info.zi_printf("%s", text);
}

// Concurrent messages from several CPUs must not share one buffer: a
// message is formatted and put out under console_lock.
int print_locked(char *buf, size_t size, void (*put)(const char *), const char *fmt,
                 va_list args)
{
    unsigned long flags = local_irq_save_flags();
    spin_lock_recursive(&console_lock);
    int len = vscnprintf(buf, size, fmt, args);
    put(buf);
    spin_unlock_recursive(&console_lock);
    local_irq_restore(flags);
    return len;
}

}  // namespace

int printk(const char *fmt, ...)
{
    CONSOLE_ASSERT(real_irqs_enabled());
    va_list args;
    va_start(args, fmt);
    int len = print_locked(printk_buf, sizeof(printk_buf), put_to_host, fmt, args);
    va_end(args);
    return len;
}

void __putstr(const char *text)
{
    CONSOLE_ASSERT(spin_is_locked_recursive_by_me(&console_lock));
    if (zalt_printk_enabled)
        zalt_info.zi_printf("%s", text);
}

// Its callers include the hot paths (shadow faults, CR3 loads), so while
// the print is off nothing is formatted and no lock is taken.
extern "C" int zalt_printk(const char *fmt, ...)
{
    CONSOLE_ASSERT(real_irqs_enabled());
    if (!zalt_printk_enabled)
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = print_locked(zalt_printk_buf, sizeof(zalt_printk_buf), __putstr, fmt, args);
    va_end(args);
    return len;
}

void panic(const char *fmt, ...)
{
    static DEFINE_SPINLOCK(panic_lock);
    static char buf[128];

    unsigned long flags = local_irq_save_flags();
    spin_lock(&panic_lock);

    va_list args;
    va_start(args, fmt);
    vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);

    console_start_sync();
    printk("\n****************************************\n");
    printk("Panic on CPU %d:\n", smp_processor_id());
    printk("%s", buf);
    printk("****************************************\n\n");
    if (opt_noreboot)
        printk("Manual reset required ('noreboot' specified)\n");
    else
        printk("Reboot in five seconds...\n");
    console_end_sync();

    spin_unlock(&panic_lock);
    local_irq_restore(flags);

    // There is no machine to halt or restart here, and the host must not be
    // stopped: the trap ends the call in progress (start-up) with a failure.
    for (;;)
        asm volatile("ud2");
}

void __bug(const char *file, int line)
{
    printk("Vyr BUG at %s:%d\n", file, line);
    for (;;)
        asm volatile("ud2");
}

void __warn(const char *file, int line)
{
    printk("Vyr WARN at %s:%d\n", file, line);
    for (;;)
        asm volatile("ud2");
}

void __print_symbol(const char *fmt, unsigned long address)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%lx", address);
    printk(fmt, buf);
}

// Output is never buffered, so synchronous output needs no change.
void console_start_sync()
{
    __atomic_fetch_add(&print_everything, 1, __ATOMIC_SEQ_CST);
}

void console_end_sync()
{
    __atomic_fetch_sub(&print_everything, 1, __ATOMIC_SEQ_CST);
}

void console_start_log_everything() {}
void console_end_log_everything() {}

void init_console(const char *const banner[6], const console_version &v)
{
    spin_lock_recursive(&console_lock);
    for (int i = 0; i < 6; i++)
        __putstr(banner[i]);
    spin_unlock_recursive(&console_lock);

    printk("ZAlt version %d.%d%s (%s@%s) (%s) %s\n", v.major, v.minor, v.extra,
           v.compile_by, v.compile_domain, v.compiler, v.compile_date);
    printk("Latest ChangeSet: %s\n", v.changeset);
}

}  // namespace vyr
