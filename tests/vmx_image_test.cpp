// VMX enablement of the real image on the host processor layer: zaltctl
// brings the hypervisor up on three virtual CPUs and down again, and the
// host's debug output shows VMX operation on every one of them.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

TEST(VmxImage, InitEnablesVmxOnEveryCpuAndShutdownIsClean)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the driver service is for administrators";
    test_support::scratch_dir scratch("vmx-image-test");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path &root = scratch.path();
    std::string command = "cd '" BUILD_DIR "' && ZALT_CPUS=3 ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' timeout 60 '" ZALTCTL_PATH
                          "' -l zalt.elf -i -s -u >'" + (root / "out").string() + "' 2>'" +
                          (root / "err").string() + "'";
    int status = system(command.c_str());
    std::string debug = read_file(root / "debug.log");
    std::string err = read_file(root / "err");

    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(debug.find("HVM: VMX enabled\n"), std::string::npos) << debug;
    for (int cpu = 0; cpu < 3; cpu++) {
        std::string line = "CPU" + std::to_string(cpu) + ": vmxon success\n";
        EXPECT_NE(debug.find(line), std::string::npos) << line << debug;
    }
    // The processor model offers the core's controls, VPID and no EPT.
    EXPECT_NE(debug.find("init vmcs 0000003f b681e7fa 00000020\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("VMX: VPID is available.\n"), std::string::npos);
    EXPECT_EQ(debug.find("EPT is available"), std::string::npos);
    for (const char *bad : {"FATAL", "VMXON failed", "unexpected VMXON", "BUG ", "unhandled"})
        EXPECT_EQ(debug.find(bad) == std::string::npos && err.find(bad) == std::string::npos,
                  true)
            << bad << "\n" << debug << err;
    EXPECT_NE(debug.find("zalt_cleanup done\n"), std::string::npos) << debug;
}

}  // namespace
