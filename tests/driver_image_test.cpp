// The real hypervisor image, loaded by the real driver in this process and
// driven through its device: bring-up, control requests, tear-down.
#include "include/shared/zalt_ioctl.h"
#include "platform/kernel/debug_output.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/physical_memory.h"
#include "platform/user/process_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace platform::kernel;

namespace {

class RealImage : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(load_driver(ZALT_SYS_PATH, "zalt", &driver), status_success); }
    static void TearDownTestSuite() { (void)unload_driver(driver); }
    void SetUp() override
    {
        debug_capture_start();
        ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);
        std::ifstream f(ZALT_ELF_PATH, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
        ASSERT_FALSE(bytes.empty());
    }
    void TearDown() override
    {
        (void)call(ZALTUNLOAD);
        close_device(handle);
        debug_capture_stop();
    }
    int call(uint32_t code, void *in = nullptr, uint32_t in_len = 0, ntstatus *status = nullptr)
    {
        uint32_t bytes_returned = 0xDEADBEEF;
        ntstatus s = device_io_control(handle, code, in, in_len, nullptr, 0, &bytes_returned);
        if (status)
            *status = s;
        return nt_success(s) ? int(bytes_returned) : -1000;
    }
    bool logged(const char *text) { return debug_capture_text().find(text) != std::string::npos; }

    static inline loaded_driver *driver;
    device_handle *handle = nullptr;
    std::vector<char> bytes;
};

TEST_F(RealImage, StartsAnswersAndStops)
{
    uint32_t frames = frames_in_use();
    zalt_load_desc load{bytes.data(), uint32_t(bytes.size())};
    ASSERT_EQ(call(ZALTLOAD, &load, sizeof load), 0);
    EXPECT_TRUE(logged("zalt_load done\n"));
    EXPECT_TRUE(logged("host cpu number code sequences\n"));
    ASSERT_EQ(call(ZALTINIT), 0);
    // Each CPU's start-up reads CPUID on its own thread, and on every host
    // (this one's processor may be any vendor's) finds the processor model.
    EXPECT_TRUE(logged("Intel(R) Core(TM) CPU with VMX stepping 05\n")) << debug_capture_text();

    // The version hypercall: extra version into a buffer, then the number.
    char extra[16] = {};
    zalt_hypercall_desc hc{};
    hc.zhd_op = 17;
    hc.zhd_arg[0] = 1;
    hc.zhd_arg[1] = uint32_t(uintptr_t(extra));
    EXPECT_EQ(call(ZALTHYPERCALL, &hc, sizeof hc), 0);
    EXPECT_STREQ(extra, ".1-zalt");
    hc.zhd_arg[0] = 0;
    EXPECT_EQ(call(ZALTHYPERCALL, &hc, sizeof hc), 0x30003);
    hc.zhd_op = 64;
    EXPECT_EQ(call(ZALTHYPERCALL, &hc, sizeof hc), -38);

    EXPECT_EQ(call(ZALTKEYHANDLER, const_cast<char *>("q"), 1), 0);
    EXPECT_TRUE(logged("'q' pressed"));

    EXPECT_EQ(call(ZALTSHUTDOWN), 0);
    EXPECT_EQ(call(ZALTUNLOAD), 0);
    EXPECT_EQ(frames_in_use(), frames);
}

TEST_F(RealImage, ATruncatedImageIsRefused)
{
    bytes.resize(bytes.size() / 3);
    zalt_load_desc load{bytes.data(), uint32_t(bytes.size())};
    EXPECT_EQ(call(ZALTLOAD, &load, sizeof load), 22);
    EXPECT_TRUE(logged("zalt: load: elf_init failed\n"));
    ntstatus status;
    EXPECT_EQ(call(ZALTINIT, nullptr, 0, &status), -1000);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTINIT) invalid sequence\n"));
}

}  // namespace

// Records on this program's stack must lie below the core's copy limit.
int main(int argc, char **argv)
{
    platform::start_process(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
