// What the table tests of the guest execution check of the exit a guest
// program ends in: it entered, and the exit's reason, the guest's EIP and
// the interruption information with its error code.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>

#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/vm_entry_checks.h"
#include "platform/cpu/vmcs_fields.h"

namespace guest_test {

inline void expect_exit(guest_machine &m, uint32_t reason, uint32_t rip, uint32_t intr_info,
                        uint32_t intr_error)
{
    namespace pc = platform::cpu;
    EXPECT_FALSE(m.fell_through) << "error " << m.get(pc::VM_INSTRUCTION_ERROR);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), reason);
    EXPECT_EQ(m.get(pc::GUEST_RIP), rip);
    EXPECT_EQ(m.get(pc::VM_EXIT_INTR_INFO), intr_info);
    if (intr_info & pc::INTR_INFO_DELIVER_CODE) {
        EXPECT_EQ(m.get(pc::VM_EXIT_INTR_ERROR_CODE), intr_error) << "error code";
    }
}

}  // namespace guest_test
