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

#include <gtest/gtest.h>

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

struct exit_case {
    const char *name;
    void (*make_exit)(vm_entry_request &r);
    // prev: the state before this exit was handled; now: after.
    void (*check)(const snapshot &prev, const snapshot &now);
};

// Runs the guest through the cases, then ends it with an exit of
// final_reason. The driver and image are loaded per test.
class Image : public testing::Test {
protected:
    static constexpr uint32_t kGuestPages = 8192;  // one chunk of guest RAM

    void SetUp() override;
    void TearDown() override;

    int call(uint32_t code, void *in, uint32_t len);
    // Gives the guest its RAM and makes the run call that creates it.
    void create_guest(const exit_case *cases, size_t count, uint32_t final_reason);
    // One run call: 0 when the guest waits for the device model.
    int run();
    // Checks every case against the state the next entry found.
    void check_cases() const;

    size_t entries() const;
    // What entry i found (entry 0: before the first exit).
    const snapshot &entry(size_t i) const;
    // The case whose exit the core handled last.
    size_t current_case() const { return entries() - 1; }
    uint8_t *guest_ram() const { return ram_; }
    ioreq *request_slot() const;

private:
    platform::kernel::loaded_driver *driver_ = nullptr;
    platform::kernel::device_handle *handle_ = nullptr;
    uint8_t *ram_ = nullptr;
    const exit_case *cases_ = nullptr;
    size_t count_ = 0;
};

}  // namespace scripted_guest
