// The unattached window that turns guest memory accesses into port accesses.
#include "dm/hw/pc/isa_mmio.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"

namespace {

class IsaMmio : public harness::device_test {};

uint32_t latch;
// Adding the port to the value lets the test see which port was reached as well as what was
// stored.
uint32_t read_latch(void *, uint32_t port)
{
    return latch + port;
}
void write_latch(void *, uint32_t, uint32_t v)
{
    latch = v;
}

TEST_F(IsaMmio, WordAccessesReachTheirPort)
{
    register_ioport_read(0x124, 1, 2, read_latch, &latch);
    register_ioport_write(0x124, 1, 2, write_latch, &latch);
    isa_mmio_init(0xE0000000ull, 0x10000);
    harness::mmio_write(0xE0000124ull, 0x1000, 2);
    EXPECT_EQ(latch, 0x1000u);
    // The stored 0x1000 plus port 0x124 gives 0x1124, so both the write and the address conversion
    // must have worked.
    EXPECT_EQ(harness::mmio_read(0xE0000124ull, 2), 0x1124u);
}

}  // namespace
