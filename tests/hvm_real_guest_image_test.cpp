// A real guest on the real image: guest code placed at address 0 runs on
// the processor layer's guest execution, its port accesses exit to the core
// and reach this test as the device model, and its HLT with interrupts off
// ends the run. The core's exits and entries trap no instruction: the layer
// binds all of theirs.
#include "platform/cpu/processor.h"
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <string.h>

#include <string>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

namespace {

// 32-bit code, entered at 0 in flat protected mode with paging off.
const uint8_t guest_code[] = {
    0x66, 0xBA, 0xF8, 0x03,  // mov $0x3F8, %dx
    0xB0, 0x41,              // mov $'A', %al
    0xEE,                    // out %al, %dx
    0xEC,                    // in %dx, %al
    0x66, 0xBA, 0xE9, 0x00,  // mov $0xE9, %dx
    0xEE,                    // out %al, %dx (the debug port, inside the core)
    0xB0, 0x0A,              // mov $'\n', %al
    0xEE,                    // out %al, %dx
    0xF4,                    // hlt
};

void answer(ioreq &p, uint64_t data)
{
    p.state = IOREQ_STATE_INPROCESS;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.data = data;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.state = IOREQ_STATE_IORESP_READY;
}

using HvmRealGuestImage = Image;

TEST_F(HvmRealGuestImage, PortAccessesOfGuestCodeReachTheDeviceModel)
{
    create_guest(nullptr, 0, 0);
    set_guest_execution(nullptr);  // the processor layer's own
    memcpy(guest_ram(), guest_code, sizeof(guest_code));

    ASSERT_EQ(run(), 0);
    ioreq &p = *request_slot();
    EXPECT_EQ(p.type, IOREQ_PORT_IO);
    EXPECT_EQ(p.dir, IOREQ_DIR_WRITE);
    EXPECT_EQ(p.addr, 0x3F8u);
    EXPECT_EQ(p.size, 1u);
    EXPECT_EQ(p.data, uint64_t('A'));
    answer(p, 0);

    ASSERT_EQ(run(), 0);
    EXPECT_EQ(p.dir, IOREQ_DIR_READ);
    EXPECT_EQ(p.addr, 0x3F8u);
    answer(p, 'Z');

    EXPECT_EQ(run(), -1);
    std::string debug = debug_capture_text();
    EXPECT_NE(debug.find("<G><3>HVM1: Z\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("All CPUs offline -- powering off.\n"), std::string::npos) << debug;
}

TEST_F(HvmRealGuestImage, RequestRoundTripsTrapNoInstruction)
{
    const uint8_t out_loop[] = {
        0x66, 0xBA, 0xF8, 0x03,  // mov $0x3F8, %dx
        0xEE,                    // 1: out %al, %dx
        0xEB, 0xFD,              // jmp 1b
    };
    create_guest(nullptr, 0, 0);
    set_guest_execution(nullptr);
    memcpy(guest_ram(), out_loop, sizeof(out_loop));
    ASSERT_EQ(run(), 0);  // the first entry comes after the core's start-up
    const unsigned long before = instructions_trapped_here();
    for (int i = 0; i < 10; i++) {
        answer(*request_slot(), 0);
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(request_slot()->addr, 0x3F8u);
    }
    EXPECT_EQ(instructions_trapped_here() - before, 0u);
}

}  // namespace
