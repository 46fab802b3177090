// The firmware's own logic, run natively: the domain builder lays out guest
// RAM, the pages the firmware reads are placed at their guest-physical
// addresses in this process, and the firmware runs from its entry with its
// port writes, CLI and HLT caught as the faults they are in user mode.
#include "dm/domain_builder.h"
#include "dm/guest_memory.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"

#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <string>
#include <vector>

namespace {

constexpr uintptr_t window_start = 0x90000, window_end = 0x200000;

std::vector<std::pair<uint16_t, uint8_t>> port_writes;
sigjmp_buf halted;
int faults;
uintptr_t stopped_at;
uint8_t port_answer;  // what every port read returns

// Port accesses, CLI and HLT fault in user mode: record writes, answer
// reads and step over them.
void on_fault(int, siginfo_t *, void *context)
{
    greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const uint8_t *eip = reinterpret_cast<const uint8_t *>(regs[REG_EIP]);
    if (++faults > 10000)
        siglongjmp(halted, 2);
    switch (eip[0]) {
    case 0xEE:  // out %al, %dx
        port_writes.push_back({uint16_t(regs[REG_EDX]), uint8_t(regs[REG_EAX])});
        regs[REG_EIP] += 1;
        return;
    case 0xEC:  // in %dx, %al
        regs[REG_EAX] = (regs[REG_EAX] & ~greg_t(0xff)) | port_answer;
        regs[REG_EIP] += 1;
        return;
    case 0xFA:  // cli
        regs[REG_EIP] += 1;
        return;
    case 0xF4:  // hlt: the firmware is done
        siglongjmp(halted, 1);
    }
    stopped_at = regs[REG_EIP];
    siglongjmp(halted, 3);
}

class Firmware : public ::testing::Test {
protected:
    virtual const char *image() const { return GUESTFW_PATH; }
    void SetUp() override
    {
        fake.reset();
        domid = 1;
        ram_size = phys_ram_size = 16u << 20;
        vmapping_table = zalt_alloc_mem(ram_size);
        ASSERT_NE(vmapping_table, nullptr);
        testing::internal::CaptureStdout();
        int rc = hv_hvm_build(-1, domid, 16, image());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        void *window = mmap(reinterpret_cast<void *>(window_start), window_end - window_start,
                            PROT_READ | PROT_WRITE | PROT_EXEC,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(window, reinterpret_cast<void *>(window_start));
        port_writes.clear();
        port_answer = 0xFF;
        faults = 0;
        stopped_at = 0;
    }
    void TearDown() override
    {
        munmap(reinterpret_cast<void *>(window_start), window_end - window_start);
        free(vmapping_table);
        vmapping_table = nullptr;
        ram_size = phys_ram_size = 0;
        fake.reset();
        domid = -1;
    }
    // Copies the guest's view of the window into place and runs from the
    // jump at address 0's target.
    int run()
    {
        cpu_physical_memory_read(window_start, reinterpret_cast<void *>(window_start),
                                 int(window_end - window_start));
        uint32_t displacement = ldl_phys(1);
        uintptr_t entry = 5 + displacement;
        // The handler runs on a stack of its own: the firmware's is small and
        // lies just above the images it copies.
        static std::vector<uint8_t> handler_stack(1 << 16);
        stack_t alt = {}, old_alt = {};
        alt.ss_sp = handler_stack.data();
        alt.ss_size = handler_stack.size();
        sigaltstack(&alt, &old_alt);
        struct sigaction action = {}, old_segv = {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigaction(SIGSEGV, &action, &old_segv);
        int how = sigsetjmp(halted, 1);
        if (how == 0)
            reinterpret_cast<void (*)()>(entry)();
        sigaction(SIGSEGV, &old_segv, nullptr);
        sigaltstack(&old_alt, nullptr);
        return how;
    }
    std::string written_to(uint16_t port)
    {
        std::string text;
        for (auto &w : port_writes)
            if (w.first == port)
                text += char(w.second);
        return text;
    }
};

TEST_F(Firmware, ReportsTheTablesAndShutsDown)
{
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(written_to(0x12), "guestfw: hvm_info_table and e820 map ok\n");
    EXPECT_EQ(written_to(0x8900), "Shutdown");
    ASSERT_FALSE(port_writes.empty());
    EXPECT_EQ(port_writes.back().first, 0x8900);  // the line comes first
}

TEST_F(Firmware, NoticesABrokenInformationTable)
{
    stb_phys(0x9F800 + 13, 0);  // checksum no longer matches
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(written_to(0x12), "guestfw: bad hvm_info_table\n");
    EXPECT_EQ(written_to(0x8900), "Shutdown");
}

TEST_F(Firmware, NoticesABrokenMemoryMap)
{
    stb_phys(0x901E8, 2);
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(written_to(0x12), "guestfw: bad e820 map\n");
}

#ifdef BIOSFW_PATH
class BiosFirmware : public Firmware {
protected:
    const char *image() const override { return BIOSFW_PATH; }
    static std::vector<uint8_t> file(const char *path)
    {
        std::vector<uint8_t> bytes;
        if (FILE *f = fopen(path, "rb")) {
            for (int c; (c = fgetc(f)) != EOF;)
                bytes.push_back(uint8_t(c));
            fclose(f);
        }
        return bytes;
    }
    static bool holds(uintptr_t address, const std::vector<uint8_t> &bytes)
    {
        return memcmp(reinterpret_cast<const void *>(address), bytes.data(), bytes.size()) == 0;
    }
};

// Natively the firmware runs until its first privileged step, the descriptor
// table load on the way to real mode: by then both ROM images are in place,
// the VGA BIOS chosen by the adapter's answer in CR27.
TEST_F(BiosFirmware, PlacesTheRomImagesBeforeLeavingProtectedMode)
{
    std::vector<uint8_t> bios = file(SYSTEM_BIOS_PATH);
    ASSERT_FALSE(bios.empty());
    for (auto [answer, path] : {std::pair{0xFF, VGA_BIOS_PATH}, std::pair{0x00, VGA_BIOS_PATH},
                                std::pair{0xB8, CIRRUS_VGA_BIOS_PATH},
                                std::pair{0xA0, CIRRUS_VGA_BIOS_PATH}}) {
        std::vector<uint8_t> vga = file(path);
        ASSERT_FALSE(vga.empty());
        port_writes.clear();
        port_answer = uint8_t(answer);
        ASSERT_EQ(run(), 3);
        const uint8_t *stop = reinterpret_cast<const uint8_t *>(stopped_at);
        EXPECT_EQ(stop[0], 0x0F);  // lgdt
        EXPECT_EQ(stop[1], 0x01);
        EXPECT_TRUE(holds(0x100000 - bios.size(), bios)) << "system BIOS not below 1 MB";
        EXPECT_TRUE(holds(0xC0000, vga)) << path << " not at 0xC0000 for CR27 " << answer;
        EXPECT_EQ(port_writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x3D4, 0x27}}));
    }
}
#endif

}  // namespace
