/*
 * Fetches the guest's registers from the hypervisor and serves them by name, as a printed dump and
 * as a 32-bit code test. Each entry point takes a new snapshot through one helper, which returns
 * null on success or a message that tells why there is none. Nothing is kept between calls.
 */
#include "dm/monitor/monitor_registers.h"

#include "dm/monitor/monitor.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"

#include <stddef.h>
#include <string.h>

namespace {

struct register_name {
    const char *name;
    size_t offset;  // in vyr_hvm_registers
};

// The member's own name becomes the text the user types, so name and offset cannot disagree.
#define REG(n) {#n, offsetof(vyr_hvm_registers, n)}
const register_name registers[] = {
    REG(eax), REG(ebx), REG(ecx), REG(edx), REG(esi), REG(edi), REG(ebp), REG(esp),
    REG(eip), REG(eflags), REG(cr0), REG(cr2), REG(cr3), REG(cr4),
};
#undef REG

uint32_t field(const vyr_hvm_registers &regs, size_t offset)
{
    // The value is unsigned, so 0xffffffff reaches the expression code as 4294967295, not as -1.
    uint32_t value;
    memcpy(&value, reinterpret_cast<const char *>(&regs) + offset, sizeof value);
    return value;
}

const char *read_registers(vyr_hvm_registers *regs)
{
    if (!mon_get_cpu())
        return "no cpu defined";
    // The runner's first run call makes the guest's domain.
    if (!hv_gorf_use_foreign_mappings)
        return "the guest's processor is not made yet";
    if (hv_get_vcpu_registers(hv_handle, domid, regs) != 0)
        return "the virtual CPU's registers cannot be read";
    return nullptr;
}

}  // namespace

bool monitor_register(const char *name, int64_t *value, const char **error)
{
    for (const register_name &r : registers) {
        if (strcmp(r.name, name))
            continue;
        // The name is matched before any read, so an unknown name is reported as such even without
        // a CPU.
        vyr_hvm_registers regs;
        *error = read_registers(&regs);
        if (*error)
            return false;
        *value = field(regs, r.offset);
        return true;
    }
    *error = "unknown register";
    return false;
}

void monitor_print_registers(void)
{
    vyr_hvm_registers regs;
    if (const char *error = read_registers(&regs)) {
        term_printf("%s\n", error);
        return;
    }
    term_printf("EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n"
                "ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
                "EIP=%08x EFL=%08x\n"
                "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n",
                regs.eax, regs.ebx, regs.ecx, regs.edx, regs.esi, regs.edi, regs.ebp, regs.esp,
                regs.eip, regs.eflags, regs.cr0, regs.cr2, regs.cr3, regs.cr4);
}

bool monitor_code32(void)
{
    vyr_hvm_registers regs;
    if (read_registers(&regs))
        return true;
    // Bit 0 of CR0 is protection enable; 0x20000 is the virtual-8086 flag of EFLAGS.
    return (regs.cr0 & 1) && !(regs.eflags & 0x20000);
}
