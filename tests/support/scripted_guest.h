// A scripted guest for image tests of the core's VM exits: the real image,
// loaded and run by the real driver in this process, enters a "guest" that,
// at each VM entry, records what the core left in the VMCS and the guest's
// registers, then writes the next exit of its script as the processor would.
#pragma once

#include "include/shared/ioreq.h"
#include "include/shared/zalt_ioctl.h"
#include "platform/cpu/vm_entry.h"
#include "platform/cpu/vmcs.h"
#include "platform/kernel/io_manager.h"

#include <stddef.h>
#include <stdint.h>

namespace scripted_guest {

using platform::cpu::guest_registers;
using platform::cpu::vm_entry_request;

// What the core left for the guest at an entry.
struct snapshot {
    uint64_t rip, rflags, cs_sel, cs_ar;
    guest_registers gprs;
    uint64_t intr_info, intr_error, cr0, cr0_shadow, cr4, cr4_shadow;
    uint64_t exception_bitmap, host_cr0, exec_control, sysenter_eip, interruptibility;
};

// An exit as the processor writes it; no event was being delivered.
void exit_with(vm_entry_request &r, uint32_t reason, uint32_t qual = 0, uint32_t len = 0,
               uint32_t intr_info = 0);

// The guest loads 16-bit segments and clears CR0.PE with a MOV to CR0 that
// ends at ip: the core emulates real-mode code from there.
void leave_protected_mode_at(vm_entry_request &r, uint32_t ip);

struct exit_case {
    const char *name;
    void (*make_exit)(vm_entry_request &r);
    // prev: the state before this exit was handled; now: after.
    void (*check)(const snapshot &prev, const snapshot &now);
};

// The real driver and image in this process, and one scripted guest.
class session {
public:
    static constexpr uint32_t kGuestPages = 8192;  // one chunk of guest RAM

    // Loads the driver and the image from build_dir and starts the core.
    bool start(const char *build_dir);
    void stop();
    // A device request; -1000 when the request itself failed.
    int call(uint32_t code, void *in, uint32_t len);
    // Gives the guest its RAM and makes the run call that creates it; the
    // guest then runs through the cases and ends with an exit of
    // final_reason.
    bool create_guest(const exit_case *cases, size_t count, uint32_t final_reason);
    // One run call: 0 when the guest waits for the device model.
    int run();

    size_t entries() const;
    // What entry i found (entry 0: before the first exit).
    const snapshot &entry(size_t i) const;
    uint8_t *guest_ram() const { return ram_; }
    // The request slot of the guest's virtual CPU (guest frame n - 2).
    ioreq *request_slot() const;

private:
    platform::kernel::loaded_driver *driver_ = nullptr;
    platform::kernel::device_handle *handle_ = nullptr;
    uint8_t *ram_ = nullptr;
};

}  // namespace scripted_guest
