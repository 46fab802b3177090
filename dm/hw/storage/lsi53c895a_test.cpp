// The LSI53C895A played by a driver: registers through its I/O BAR, SCRIPTS
// programs in guest RAM and in the script RAM, and whole commands that
// select a target, disconnect, reselect and move data between guest RAM
// and images of random bytes.
#include "dm/hw/storage/lsi53c895a.h"

#include "dm/block/aio.h"
#include "dm/event_loop.h"
#include "dm/hw/storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using harness::in;
using harness::mmio_read;
using harness::mmio_write;
using harness::out;

constexpr uint32_t IO = 0xC100;
constexpr uint64_t MMIO = 0xF0000000;
constexpr uint64_t SCRIPT_RAM = 0xF0002000;
constexpr uint32_t PROG = 0x10000;   // SCRIPTS program
constexpr uint32_t BUFS = 0x20000;   // message, command and status bytes
constexpr uint32_t DATA = 0x100000;  // data buffers
constexpr int DISK_SECTORS = 2048;

// SCRIPTS instructions, two words each (three for a memory move).
using Prog = std::vector<uint32_t>;
Prog move(int phase, uint32_t count, uint32_t addr)
{
    return {0x08000000u | uint32_t(phase) << 24 | count, addr};
}
Prog select_atn(int id)
{
    return {0x40000008u, uint32_t(id) << 16};
}
Prog wait_disconnect() { return {0x48000000u, 0}; }
Prog wait_reselect() { return {0x50000000u, 0}; }
Prog jump(uint32_t to) { return {0x80080000u, to}; }
Prog jump_if_phase(int phase, uint32_t to) { return {0x800A0000u | uint32_t(phase) << 24, to}; }
Prog int_(uint32_t code, bool on_the_fly = false)
{
    return {0x98080000u | (on_the_fly ? 1u << 20 : 0), code};
}
// reg = reg <op> immediate
Prog reg_op(int reg, int op, uint8_t imm)
{
    return {0x78000000u | uint32_t(op) << 24 | uint32_t(reg & 0x7F) << 16 | (reg & 0x80) |
                uint32_t(imm) << 8,
            0};
}
// sfbr = reg <op> immediate
Prog reg_to_sfbr(int reg, int op, uint8_t imm)
{
    return {0x70000000u | uint32_t(op) << 24 | uint32_t(reg & 0x7F) << 16 | uint32_t(imm) << 8, 0};
}
Prog store(int reg, int n, uint32_t addr) { return {0xE0000000u | uint32_t(reg) << 16 | n, addr}; }

Prog operator+(Prog a, const Prog &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Lsi : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("disk.img", DISK_SECTORS);
        PCIBus *bus = pci_register_bus(set_irq, map_irq, this, 0, 4);
        s = static_cast<LSIState *>(lsi_scsi_init(bus, 8));
        ASSERT_NE(s, nullptr);
        lsi_scsi_attach(s, open_drive("disk.img"), 0);
        pci_default_write_config(&s->pci_dev, PCI_BASE_ADDRESS_0, IO, 4);
        pci_default_write_config(&s->pci_dev, PCI_BASE_ADDRESS_0 + 4, uint32_t(MMIO), 4);
        pci_default_write_config(&s->pci_dev, PCI_BASE_ADDRESS_0 + 8, uint32_t(SCRIPT_RAM), 4);
        pci_default_write_config(&s->pci_dev, PCI_COMMAND, 0x07, 2);
        out(IO + 0x39, 0xFF);  // every DMA interrupt enabled
        out(IO + 0x40, 0xFF);
        out(IO + 0x41, 0xFF);
    }
    void TearDown() override
    {
        for (SCSIDevice *&d : s->scsi_dev)
            if (d)
                d->destroy(d);
        StorageTest::TearDown();
    }
    static void set_irq(void *opaque, int, int level) { static_cast<Lsi *>(opaque)->line = level; }
    static int map_irq(PCIDevice *, int pin) { return pin; }
    void load(uint32_t at, const Prog &p)
    {
        memcpy(ram->at(at), p.data(), p.size() * 4);
    }
    void poke(uint32_t at, const std::vector<uint8_t> &b) { memcpy(ram->at(at), b.data(), b.size()); }
    std::vector<uint8_t> peek(uint32_t at, size_t n) { return {ram->at(at), ram->at(at) + n}; }
    void start(uint32_t dsp) { out(IO + 0x2C, dsp, 4); }
    // Runs block requests, bottom halves and timers until the adapter
    // interrupts.
    void run_until_interrupt()
    {
        for (int i = 0; i < 2000 && !(in(IO + 0x14) & 0x03); i++) {
            raw_aio_wait_any();
            gorf_bh_poll();
            harness::advance_vm_time(1);
        }
    }
    // A whole command to target 0, its data moved at DATA; the status
    // byte the target sent.
    int command(const std::vector<uint8_t> &cdb, uint32_t bytes)
    {
        poke(BUFS, {0x80});  // identify, LUN 0
        poke(BUFS + 0x10, cdb);
        const uint32_t dispatch = PROG + 24, datain = PROG + 88, dataout = PROG + 104,
                       status = PROG + 112;
        Prog p = select_atn(0) + move(PHASE_MO, 1, BUFS) +
                 move(PHASE_CMD, uint32_t(cdb.size()), BUFS + 0x10) +
                 jump_if_phase(PHASE_DI, datain) + jump_if_phase(PHASE_DO, dataout) +
                 jump_if_phase(PHASE_ST, status) +
                 move(PHASE_MI, 2, BUFS + 0x20) +  // save data pointer, disconnect
                 wait_disconnect() + wait_reselect() + move(PHASE_MI, 1, BUFS + 0x28) +
                 jump(dispatch) + move(PHASE_DI, bytes, DATA) + jump(status) +
                 move(PHASE_DO, bytes, DATA) + move(PHASE_ST, 1, BUFS + 0x30) +
                 move(PHASE_MI, 1, BUFS + 0x31) + wait_disconnect() + int_(0x600D);
        EXPECT_EQ(p.size() * 4, status + 32 - PROG);
        load(PROG, p);
        start(PROG);
        run_until_interrupt();
        EXPECT_EQ(in(IO + 0x0C), 0x80u | LSI_DSTAT_SIR);
        EXPECT_EQ(in(IO + 0x30, 4), 0x600Du);
        EXPECT_EQ(ram->at(BUFS + 0x31)[0], 0x00);  // command complete
        return ram->at(BUFS + 0x30)[0];
    }
    LSIState *s = nullptr;
    int line = 0;
};

TEST_F(Lsi, RegistersAfterResetAndWideAccesses)
{
    EXPECT_EQ(harness::play({
                  {harness::io::in, IO + 0x00, 1, 0, 0xC0},  // SCNTL0
                  {harness::io::in, IO + 0x04, 1, 0, 0x07},  // SCID
                  {harness::io::in, IO + 0x4A, 1, 0, 0x80},  // RESPID0
                  {harness::io::in, IO + 0x07, 1, 0, 0x7F},  // GPREG
                  {harness::io::in, IO + 0x18, 1, 0, 0xFF},  // CTEST0
                  {harness::io::in, IO + 0x52, 1, 0, 0xE0},  // STEST4
                  {harness::io::in, IO + 0x0F, 1, 0, 0x02},  // SSTAT2, not connected
                  {harness::io::out, IO + 0x10, 4, 0x12345678, 0},  // DSA as four bytes
                  {harness::io::in, IO + 0x11, 1, 0, 0x56},
                  {harness::io::in, IO + 0x12, 2, 0, 0x1234},
                  {harness::io::out, IO + 0x5C, 4, 0xCAFEF00D, 0},  // SCRATCHB
                  {harness::io::in, IO + 0x5C, 4, 0, 0xCAFEF00D},
                  {harness::io::out, IO + 0x02, 1, 0xFF, 0},  // SCNTL2 keeps 0xF6
                  {harness::io::in, IO + 0x02, 1, 0, 0xF6},
                  {harness::io::out, IO + 0x14, 1, 0x20, 0},  // SIGP, cleared by CTEST2
                  {harness::io::in, IO + 0x1A, 1, 0, 0x51},
                  {harness::io::in, IO + 0x1A, 1, 0, 0x11},
                  {harness::io::out, IO + 0x0A, 1, 0x33, 0},  // SSID is not written
                  {harness::io::in, IO + 0x0A, 1, 0, 0x00},
              }),
              "");
    // The 1 KB memory window reaches the same registers.
    EXPECT_EQ(mmio_read(MMIO + 0x10, 4), 0x12345678u);
    mmio_write(MMIO + 0x34 + 0x100, 0xA5, 1);  // SCRATCHA, the window repeats every 256
    EXPECT_EQ(in(IO + 0x34), 0xA5u);
    // Soft reset.
    out(IO + 0x14, 0x40);
    EXPECT_EQ(in(IO + 0x10, 4), 0u);
    EXPECT_EQ(in(IO + 0x00), 0xC0u);
}

TEST_F(Lsi, InterruptInstructions)
{
    // INT on the fly sets INTF and raises the line; the engine goes on to
    // the plain INT, which sets SIR and stops.
    load(PROG, int_(1, true) + reg_op(0x34, 0, 0x42) + int_(0xBEEF));
    start(PROG);
    EXPECT_EQ(in(IO + 0x14) & 0x05, 0x05u);  // INTF and DIP
    EXPECT_EQ(line, 1);
    EXPECT_EQ(in(IO + 0x34), 0x42u);
    EXPECT_EQ(in(IO + 0x30, 4), 0xBEEFu);
    EXPECT_EQ(in(IO + 0x2C, 4), PROG + 24);
    // DSTAT reads keep their bits while INTF is set.
    EXPECT_EQ(in(IO + 0x0C), 0x84u);
    EXPECT_EQ(in(IO + 0x0C), 0x84u);
    out(IO + 0x14, 0x04);  // clear INTF
    EXPECT_EQ(in(IO + 0x0C), 0x84u);
    EXPECT_EQ(in(IO + 0x0C), 0x80u);
    EXPECT_EQ(line, 0);
}

TEST_F(Lsi, RegisterArithmetic)
{
    struct Case {
        int op;
        uint8_t first, imm;
        int carry_in;
        uint8_t result;
        int carry_out;
    } cases[] = {
        {1, 0x81, 0, 1, 0x03, 1},     // shift left through the carry
        {5, 0x03, 0, 1, 0x81, 1},     // shift right through the carry
        {2, 0xF0, 0x0F, 0, 0xFF, 0},  // or
        {3, 0xFF, 0x0F, 0, 0xF0, 0},  // xor
        {4, 0xF3, 0x0F, 0, 0x03, 0},  // and
        {6, 0xF0, 0x20, 0, 0x10, 1},  // add: carry out
        {6, 0x10, 0x20, 1, 0x30, 0},  // add ignores the carry
        {7, 0xFF, 0x00, 1, 0x00, 1},  // add with carry
        {7, 0x10, 0x20, 1, 0x31, 0},
    };
    for (const Case &c : cases) {
        out(IO + 0x34, c.first);
        // SET CARRY or CLEAR CARRY first; then the operation; then INT.
        Prog carry = {c.carry_in ? 0x58000400u : 0x60000400u, 0};
        load(PROG, carry + reg_op(0x34, c.op, c.imm) + int_(0));
        start(PROG);
        EXPECT_EQ(in(IO + 0x34), c.result) << c.op;
        EXPECT_EQ(s->carry, c.carry_out) << c.op;
        in(IO + 0x0C);
    }
    // Into SFBR with the move operator: the register is not read.
    out(IO + 0x34, 0x77);
    load(PROG, reg_to_sfbr(0x34, 0, 0) + store(0x08, 1, BUFS) + int_(0));
    poke(BUFS, {0xEE});
    start(PROG);
    EXPECT_EQ(s->sfbr, 0);
}

TEST_F(Lsi, SelectionOfAnAbsentTargetTimesOut)
{
    for (int id : {7, 3}) {
        load(PROG, select_atn(id) + int_(1));
        start(PROG);
        EXPECT_EQ(in(IO + 0x43), uint32_t(LSI_SIST1_STO)) << id;
        EXPECT_EQ(in(IO + 0x0F), 0x02u);  // not connected
        // The time-out stops the engine at the next block move or jump.
        EXPECT_EQ(in(IO + 0x2C, 4), PROG + 16);
        EXPECT_EQ(in(IO + 0x0C), 0x80u);
    }
}

TEST_F(Lsi, ScriptsRunFromTheScriptRam)
{
    Prog p = reg_op(0x34, 0, 0x99) + int_(0x5151);
    for (size_t i = 0; i < p.size(); i++)
        mmio_write(SCRIPT_RAM + 4 * i, p[i], 4);
    EXPECT_EQ(mmio_read(SCRIPT_RAM + 1, 1), 0x99u);  // byte access inside a word
    start(uint32_t(SCRIPT_RAM));
    EXPECT_EQ(in(IO + 0x34), 0x99u);
    EXPECT_EQ(in(IO + 0x30, 4), 0x5151u);
}

TEST_F(Lsi, ReadAndWriteThroughTheTarget)
{
    std::vector<uint8_t> image = read_file("disk.img", 0, DISK_SECTORS * 512);
    // READ(10) of 300 sectors: the target disconnects, reselects with the
    // first chunk, and the data move spans both chunks.
    EXPECT_EQ(command({0x28, 0, 0, 0, 0, 10, 0, 1, 44, 0}, 300 * 512), 0);
    EXPECT_EQ(peek(BUFS + 0x20, 2), (std::vector<uint8_t>{0x02, 0x04}));
    EXPECT_EQ(ram->at(BUFS + 0x28)[0], 0x80);  // identify on reselection
    EXPECT_TRUE(peek(DATA, 300 * 512) ==
                std::vector<uint8_t>(image.begin() + 10 * 512, image.begin() + 310 * 512));

    std::vector<uint8_t> pattern(8 * 512);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = uint8_t(i * 13 + 1);
    poke(DATA, pattern);
    EXPECT_EQ(command({0x2A, 0, 0, 0, 0, 100, 0, 0, 8, 0}, 8 * 512), 0);
    EXPECT_TRUE(read_file("disk.img", 100 * 512, pattern.size()) == pattern);

    // A refused command ends in CHECK CONDITION, the sense in REQUEST SENSE.
    EXPECT_EQ(command({0xFF, 0, 0, 0, 0, 0}, 0), SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18), 0);
    EXPECT_EQ(ram->at(DATA)[2], 0x05);  // illegal request
}

TEST_F(Lsi, HostileProgramsEndInInterrupts)
{
    struct Case {
        const char *what;
        Prog prog;
        uint8_t dstat;
    } cases[] = {
        {"target mode", {0x58000200u, 0}, LSI_DSTAT_IID},
        {"transfer opcode 4", {0xA0080000u, 0}, LSI_DSTAT_IID},
        {"table past RAM", {0x10000000u | PHASE_DO << 24, 0x10}, LSI_DSTAT_BF},
    };
    for (const Case &c : cases) {
        out(IO + 0x10, 0xFFFFFF00u, 4);  // DSA near the top of the address space
        load(PROG, c.prog + int_(1));
        start(PROG);
        EXPECT_EQ(in(IO + 0x0C), 0x80u | c.dstat) << c.what;
        EXPECT_EQ(in(IO + 0x2C, 4), PROG + 8) << c.what;
    }
    // A data move past guest RAM, on a command to the disk.
    poke(BUFS, {0x80});
    poke(BUFS + 0x10, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    load(PROG, select_atn(0) + move(PHASE_MO, 1, BUFS) + move(PHASE_CMD, 10, BUFS + 0x10) +
                   move(PHASE_MI, 2, BUFS + 0x20) + wait_disconnect() + wait_reselect() +
                   move(PHASE_MI, 1, BUFS + 0x28) + move(PHASE_DI, 512, 0xFFFFF000u) + int_(2));
    start(PROG);
    run_until_interrupt();
    EXPECT_EQ(in(IO + 0x0C), 0x80u | LSI_DSTAT_BF);

    // A program that never stops runs in bounded bursts until the driver
    // aborts it.
    out(IO + 0x14, 0x40);
    out(IO + 0x39, 0xFF);
    load(PROG, reg_op(0x34, 6, 1) + jump(PROG));
    start(PROG);
    uint32_t after_start = in(IO + 0x34, 4);
    harness::advance_vm_time(5);
    uint32_t after_burst = in(IO + 0x34, 4);
    EXPECT_NE(after_burst, after_start);  // it resumed
    out(IO + 0x14, 0x80);  // abort
    EXPECT_EQ(in(IO + 0x0C), 0x80u | LSI_DSTAT_ABRT);
    uint32_t stopped = in(IO + 0x34, 4);
    harness::advance_vm_time(5);
    EXPECT_EQ(in(IO + 0x34, 4), stopped);
}

}  // namespace
