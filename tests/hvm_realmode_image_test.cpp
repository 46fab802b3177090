// Real-mode guest code on the real image: the scripted guest clears CR0.PE
// and the core emulates a BIOS-like routine (tests/realmode_routine.S) from
// the guest's RAM until it has set CR0.PE again, where the next VM entry
// finds the routine's results.
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <string.h>

#include <string>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

extern "C" const uint8_t realmode_routine[], realmode_routine_end[], realmode_routine_ljmp[];
extern "C" const uint8_t realmode_empty_ivt[], realmode_empty_ivt_end[];

namespace {

constexpr uint32_t kBase = 0x7C00;

uint32_t guest_address(const uint8_t *p)
{
    return kBase + static_cast<uint32_t>(p - realmode_routine);
}

void leave_protected_mode(vm_entry_request &r)
{
    leave_protected_mode_at(r, kBase);
}

void routine_results(const snapshot &, const snapshot &n)
{
    // Emulation ends once CR0.PE is set with CS and SS of RPL 0: the far
    // jump into the new code segment is the guest's first native step.
    EXPECT_EQ(n.rip, guest_address(realmode_routine_ljmp));
    EXPECT_EQ(n.cs_sel, 0u);
    EXPECT_EQ(n.cs_ar & 0xFFFF, 0x9Bu);
    EXPECT_EQ(n.cr0_shadow, 0x11u);
    EXPECT_EQ(n.gprs.eax, 0x11u);
    EXPECT_EQ(n.gprs.ebx & 0xFFFF, 5050u);   // the loop
    EXPECT_EQ(n.gprs.ebp & 0xFFFF, 0x1234u);  // INT 0x40 through the table
    EXPECT_EQ(n.gprs.ecx & 0xFFFF, 0u);
    EXPECT_EQ(n.gprs.edi & 0xFFFF, 0x8040u);
}

const exit_case realmode_cases[] = {
    {"a BIOS-like routine runs to its end", leave_protected_mode, routine_results},
};

using HvmRealmodeImage = Image;

TEST_F(HvmRealmodeImage, RoutineRunsToProtectedMode)
{
    create_guest(realmode_cases, 1, 15);
    size_t size = static_cast<size_t>(realmode_routine_end - realmode_routine);
    memcpy(guest_ram() + kBase, realmode_routine, size);

    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    ASSERT_EQ(entries(), 2u) << debug;
    check_cases();
    EXPECT_NE(debug.find("<G><3>HVM1: rm\n"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("Real-mode emulation failed"), std::string::npos) << debug;

    const uint8_t *ram = guest_ram();
    EXPECT_EQ(ram[0x9000] | ram[0x9001] << 8, kBase >> 4);  // CS in the far routine
    const char *msg = "real mode string move: 64 bytes of text copied by rep movsw.    ";
    ASSERT_EQ(strlen(msg), 64u);
    EXPECT_EQ(memcmp(ram + 0x8000, msg, 64), 0);
}

TEST_F(HvmRealmodeImage, SoftwareInterruptWithoutVectorTableResetsTheGuest)
{
    create_guest(realmode_cases, 1, 15);
    memcpy(guest_ram() + kBase, realmode_empty_ivt,
           static_cast<size_t>(realmode_empty_ivt_end - realmode_empty_ivt));
    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    EXPECT_EQ(entries(), 1u);
    EXPECT_NE(debug.find("Triple fault on VCPU0 - invoking HVM system reset.\n"),
              std::string::npos)
        << debug;
}

}  // namespace
