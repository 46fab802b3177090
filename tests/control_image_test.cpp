// The control operations of the real image, loaded and started by the real
// driver in this process: version, domctl and memory_op records as the
// control side sends them, including records the core cannot read or write.
#include "include/shared/domctl.h"
#include "include/shared/memory.h"
#include "include/shared/version.h"
#include "include/shared/zalt_ioctl.h"
#include "platform/kernel/debug_output.h"
#include "platform/kernel/io_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace platform::kernel;

namespace {

struct cpus_env {
    cpus_env() { setenv("ZALT_CPUS", "2", 0); }
} cpus_env_instance;

// Records of the calling process must lie below the core's copy limit; this
// test program's stack does not.
uint8_t *low_memory()
{
    static uint8_t *m = [] {
        void *p = mmap(reinterpret_cast<void *>(0x38000000), 2 * 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }();
    return m;
}

class ControlImage : public testing::Test {
protected:
    static inline loaded_driver *driver;
    static inline device_handle *handle;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        ASSERT_EQ(load_driver(BUILD_DIR "/zalt.sys", "zalt", &driver), status_success);
        ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);
        std::ifstream f(BUILD_DIR "/zalt.elf", std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
        zalt_load_desc load{bytes.data(), uint32_t(bytes.size())};
        ASSERT_EQ(call(ZALTLOAD, &load, sizeof load), 0);
        ASSERT_EQ(call(ZALTINIT, nullptr, 0), 0);
    }
    static void TearDownTestSuite()
    {
        if (handle == nullptr)
            return;
        (void)call(ZALTUNLOAD, nullptr, 0);
        close_device(handle);
        (void)unload_driver(driver);
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        ASSERT_NE(low_memory(), nullptr);
        std::memset(low_memory(), 0, 4096);
    }

    static int call(uint32_t code, void *in, uint32_t len)
    {
        uint32_t bytes = 0xDEADBEEF;
        ntstatus s = device_io_control(handle, code, in, len, nullptr, 0, &bytes);
        EXPECT_EQ(s, status_success) << std::hex << code;
        return int(bytes);
    }
    static int version(uint32_t cmd, const void *arg)
    {
        zalt_hypercall_desc d{17, {cmd, uint32_t(reinterpret_cast<uintptr_t>(arg)), 0, 0, 0}};
        return call(ZALTHYPERCALL, &d, sizeof d);
    }
    static int domctl(vyr_domctl_t *rec)
    {
        zalt_domctl_desc d{rec};
        return call(ZALTDOMCTL, &d, sizeof d);
    }
    static int memop(uint32_t cmd, void *arg)
    {
        zalt_memop_desc d{cmd, arg};
        return call(ZALTMEMOP, &d, sizeof d);
    }
};

TEST_F(ControlImage, VersionCopiesOutOrFailsWithEfault)
{
    EXPECT_EQ(version(VYRVER_version, nullptr), 0x30003);
    char *extra = reinterpret_cast<char *>(low_memory());
    EXPECT_EQ(version(VYRVER_extraversion, extra), 0);
    EXPECT_STREQ(extra, ".1-zalt");
    // Unmapped below the limit: the copy faults inside the core and its
    // fix-up answers; above the limit nothing is tried.
    EXPECT_EQ(version(VYRVER_extraversion, reinterpret_cast<void *>(8)), -14);
    EXPECT_EQ(version(VYRVER_capabilities, reinterpret_cast<void *>(0xF5800000u - 512)), -14);
    EXPECT_EQ(version(VYRVER_version, nullptr), 0x30003);  // and the core goes on
}

TEST_F(ControlImage, DomctlRecordsAreCheckedAndWrittenBack)
{
    auto *r = reinterpret_cast<vyr_domctl_t *>(low_memory());
    r->cmd = VYR_DOMCTL_createdomain;
    r->interface_version = 4;
    EXPECT_EQ(domctl(r), -13);
    r->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    r->cmd = 99;
    EXPECT_EQ(domctl(r), -38);
    r->cmd = VYR_DOMCTL_set_cpuid;
    r->domain = 0x1234;
    EXPECT_EQ(domctl(r), -3);
    r->domain = 0;
    r->u.cpuid = {{0x40000000u, VYR_CPUID_INPUT_UNUSED}, 1, 2, 3, 4};
    EXPECT_EQ(domctl(r), 0);
    EXPECT_EQ(domctl(reinterpret_cast<vyr_domctl_t *>(8)), -14);

    std::memset(r, 0, sizeof *r);
    r->cmd = VYR_DOMCTL_createdomain;
    r->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    r->domain = 0;
    ASSERT_EQ(domctl(r), 0);
    EXPECT_GT(r->domain, 0);  // the id chosen, written back
    EXPECT_LT(r->domain, 0x7FF0);
}

// With the paging layer in the image, an HVM domain is created with shadow
// paging, and the p2m table is built for it.
TEST_F(ControlImage, HvmDomainsAreCreatedWithShadowPaging)
{
    debug_capture_start();
    auto *r = reinterpret_cast<vyr_domctl_t *>(low_memory());
    std::memset(r, 0, sizeof *r);
    r->cmd = VYR_DOMCTL_createdomain;
    r->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    r->u.createdomain.flags = VYR_DOMCTL_CDF_hvm_guest;
    EXPECT_EQ(domctl(r), 0);
    std::string out = debug_capture_text();
    debug_capture_stop();
    EXPECT_NE(out.find("p2m: p2m_alloc_table(): p2m table initialised (0 pages)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not in this image yet"), std::string::npos) << out;
}

TEST_F(ControlImage, MemoryOpCommands)
{
    EXPECT_GT(memop(VYRMEM_maximum_ram_page, nullptr), 0);
    EXPECT_EQ(memop(3, nullptr), -38);
    auto *t = reinterpret_cast<vyr_translate_gpfn_list *>(low_memory());
    *t = {0, 0, 1, uint32_t(reinterpret_cast<uintptr_t>(low_memory() + 64)),
          uint32_t(reinterpret_cast<uintptr_t>(low_memory() + 64))};
    EXPECT_EQ(memop(VYRMEM_translate_gpfn_list, t), -22);  // the control domain is not translated
    t->nr_gpfns = 0x10000000;
    EXPECT_EQ(memop(VYRMEM_translate_gpfn_list, t), -22);
    EXPECT_EQ(memop(VYRMEM_translate_gpfn_list, reinterpret_cast<void *>(8)), -14);
    EXPECT_EQ(memop(VYRMEM_remove_from_physmap, reinterpret_cast<void *>(8)), -14);
}

}  // namespace
