// The VMCS of the real image's HVM virtual CPUs on the host processor layer:
// a control program brings the hypervisor up, creates HVM domains through
// domctl (each virtual CPU gets its VMCS) and dumps every VMCS with debug
// key 'v'; the dump shows what the VMCS holds after its construction.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

struct probe_run {
    int status = -1;
    std::string debug, err;
};

// Runs the probe with one argument per domain (its number of virtual CPUs).
probe_run run_probe(const std::string &args, const std::string &keys = "v", bool run = false)
{
    test_support::scratch_dir scratch("vmcs-image-test");
    probe_run r;
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    std::string command = "cd '" BUILD_DIR "' && ZALT_CPUS=2 " +
                          std::string(run ? "PROBE_RUN=1 " : "") + "PROBE_KEYS='" + keys +
                          "' ZALT_STATE_DIR='" + (root / "state").string() +
                          "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
                          "' timeout 60 '" PROBE_PATH "' " + args + " >/dev/null 2>'" +
                          (root / "err").string() + "'";
    r.status = system(command.c_str());
    r.debug = read_file(root / "debug.log");
    r.err = read_file(root / "err");
    return r;
}

// The dump of each virtual CPU: the text after its "\tVCPU n" line, up to
// the next one or the end of the dump.
struct vcpu_dump {
    int domain, vcpu;
    std::string text;
};

std::vector<vcpu_dump> split_dump(const std::string &debug)
{
    std::vector<vcpu_dump> out;
    size_t start = debug.find("*********** VMCS Areas **************\n");
    size_t end = debug.find("\n**************************************\n", start);
    if (start == std::string::npos || end == std::string::npos)
        return out;
    std::string dump = debug.substr(start, end + 1 - start);
    std::regex header(R"(\n>>> Domain (\d+) <<<\n|\tVCPU (\d+)\n)");
    int domain = -1;
    for (std::sregex_iterator it(dump.begin(), dump.end(), header), last; it != last; ++it) {
        const std::smatch &m = *it;
        if (m[1].matched) {
            domain = std::stoi(m[1]);
            continue;
        }
        size_t body = m.position(0) + m.length(0);
        out.push_back({domain, std::stoi(m[2]), dump.substr(body)});
    }
    // Cut each dump at the start of the next header.
    for (auto &d : out) {
        size_t next = d.text.find("\tVCPU ");
        size_t next_domain = d.text.find("\n>>> Domain ");
        d.text = d.text.substr(0, std::min(next, next_domain));
    }
    return out;
}

unsigned long hex_after(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        return ~0ul;
    return std::stoul(text.substr(at + label.size(), 8), nullptr, 16);
}

void expect_clean(const probe_run &r)
{
    EXPECT_EQ(r.status, 0) << r.err << r.debug;
    for (const char *bad : {"BUG ", "Assertion", "FATAL", "exception", "unhandled"})
        EXPECT_EQ(r.debug.find(bad), std::string::npos) << bad << "\n" << r.debug;
    EXPECT_NE(r.debug.find("zalt_cleanup done\n"), std::string::npos) << r.debug;
}

// The image refuses HVM domains until its paging is in (the placeholder says
// so); the VMCS of one cannot be seen before.
bool hvm_domains_refused(const probe_run &r)
{
    return r.debug.find("paging_domain_init: not in this image yet\n") != std::string::npos;
}

class VmcsImage : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

TEST_F(VmcsImage, EveryHvmVcpuHasAVmcsBuiltForItsFirstEntry)
{
    probe_run r = run_probe("2 1");
    if (hvm_domains_refused(r))
        GTEST_SKIP() << "the image creates no HVM domain until its paging is in";
    expect_clean(r);
    std::vector<vcpu_dump> dumps = split_dump(r.debug);
    ASSERT_EQ(dumps.size(), 3u) << r.debug;

    // VPIDs come in blocks of 32 per domain; block 0 is the host's.
    struct expected {
        int domain, vcpu;
        const char *vpid;
    } cases[] = {{1, 0, "0x0020"}, {1, 1, "0x0021"}, {2, 0, "0x0040"}};
    for (unsigned i = 0; i < 3; i++) {
        const std::string &t = dumps[i].text;
        SCOPED_TRACE(t);
        EXPECT_EQ(dumps[i].domain, cases[i].domain);
        EXPECT_EQ(dumps[i].vcpu, cases[i].vcpu);
        size_t vpid = t.find(std::string("Virtual processor ID = ") + cases[i].vpid + "\n");
        EXPECT_NE(vpid, std::string::npos);
        // Active nowhere since its construction: the dump gives it back to
        // no CPU.
        EXPECT_EQ(t.find("vmx_load_vmcs", vpid), std::string::npos);

        // The controls chosen at start-up; shadow paging keeps CR3 and
        // INVLPG exiting and EPT off.
        EXPECT_NE(t.find("PinBased=0000003f CPUBased=b681e7fa SecondaryExec=00000020\n"),
                  std::string::npos);
        EXPECT_NE(t.find("ExceptionBitmap=00044080\n"), std::string::npos);
        EXPECT_NE(t.find("VMEntry: intr_info=00000000 "), std::string::npos);

        // Guest CR0 0x11 (PE, ET) in hardware with NE, PG, WP and, the
        // virtual CPU not running, TS; the core owns every bit.
        EXPECT_NE(t.find("CR0: actual=0x80010039, shadow=0x00000011, gh_mask=ffffffff\n"),
                  std::string::npos);
        unsigned long cr4 = hex_after(t, "CR4: actual=0x");
        EXPECT_EQ(cr4 & ~0x2060ul, 0u);
        EXPECT_EQ(cr4 & 0x2000ul, 0x2000ul);
        EXPECT_NE(t.find(", shadow=0x00000000, gh_mask=ffffffff\n"), std::string::npos);

        // Flat segments, a null LDT and a 256-byte task state.
        for (const char *s : {"DS", "SS", "ES", "FS", "GS"})
            EXPECT_NE(t.find(std::string(s) +
                             ": sel=0x0000, attr=0x0c093, limit=0xffffffff, base=0x0000000000000000\n"),
                      std::string::npos)
                << s;
        EXPECT_NE(t.find("CS: sel=0x0000, attr=0x0c09b, limit=0xffffffff, base=0x0000000000000000\n"),
                  std::string::npos);
        EXPECT_NE(t.find("LDTR: sel=0x0000, attr=0x00082, limit=0x00000000, base=0x0000000000000000\n"),
                  std::string::npos);
        EXPECT_NE(t.find("TR: sel=0x0000, attr=0x0008b, limit=0x000000ff, base=0x0000000000000000\n"),
                  std::string::npos);
        EXPECT_NE(t.find("GDTR: sel=0x0000, attr=0x00000, limit=0x00000000"), std::string::npos);
        EXPECT_NE(t.find("Interruptibility=0000 ActivityState=0000\n"), std::string::npos);

        // Host state: the exit stub, CR0 with TS, CR4 with VMXE, data
        // selectors without RPL and TI.
        size_t at = t.find("*** Host State ***");
        ASSERT_NE(at, std::string::npos);
        std::string host = t.substr(at);
        unsigned long rip = hex_after(host, "RIP = 0x");
        EXPECT_NE(rip, 0u);
        EXPECT_NE(rip, ~0ul);
        EXPECT_EQ(hex_after(host, "\nCR0=") & 0x8, 0x8u);
        EXPECT_EQ(hex_after(host, "CR4=") & 0x2000, 0x2000u);
        EXPECT_EQ(hex_after(host, " DS=") & 7, 0u);
        EXPECT_EQ(hex_after(host, " ES=") & 7, 0u);
    }
}

TEST_F(VmcsImage, TheFirstRunCallMakesTheGuestsVmcsCurrentOnItsCpu)
{
    probe_run r = run_probe("", "v", true);
    if (hvm_domains_refused(r))
        GTEST_SKIP() << "the image creates no HVM domain until its paging is in";
    expect_clean(r);
    std::vector<vcpu_dump> dumps = split_dump(r.debug);
    ASSERT_EQ(dumps.size(), 1u) << r.debug;
    EXPECT_EQ(dumps[0].domain, 1);
    const std::string &t = dumps[0].text;
    size_t at = t.find("*** Host State ***");
    ASSERT_NE(at, std::string::npos) << t;
    std::string host = t.substr(at);
    // Built and resumed on the guest's CPU 1, whose FS is LDT entry 1.
    EXPECT_NE(host.find(" FS=000f "), std::string::npos) << host;
    // The per-CPU host state of the resume: TR, IDT and stack.
    EXPECT_NE(hex_after(host, " TR="), 0u) << host;
    EXPECT_NE(hex_after(host, "IDTBase="), 0u) << host;
    EXPECT_NE(hex_after(host, "RSP = 0x"), 0u) << host;
    // The dump borrowed the VMCS from CPU 1 and gave it back there.
    size_t vpid = t.find("Virtual processor ID = 0x0020\n");
    ASSERT_NE(vpid, std::string::npos);
    EXPECT_NE(t.find("vmx_load_vmcs vcpu ", vpid), std::string::npos) << t;
}

TEST_F(VmcsImage, WithoutHvmDomainsTheDumpIsEmpty)
{
    probe_run r = run_probe("", "hv");
    expect_clean(r);
    EXPECT_NE(r.debug.find("dump Intel's VMCS"), std::string::npos) << r.debug;
    size_t start = r.debug.find("*********** VMCS Areas **************\n");
    ASSERT_NE(start, std::string::npos) << r.debug;
    EXPECT_EQ(r.debug.compare(start + 38, 39, "**************************************\n"), 0)
        << r.debug.substr(start);
    EXPECT_EQ(r.debug.find(">>> Domain"), std::string::npos);
}

}  // namespace
