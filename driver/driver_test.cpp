// The driver, loaded as a module into this process, driven through its
// device with stand-in images.
#include "include/shared/zalt_ioctl.h"
#include "platform/kernel/debug_output.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/memory_fault_injection.h"
#include "platform/kernel/physical_memory.h"
#include "platform/kernel/processors.h"
#include "platform/kernel/system_time.h"
#include "tests/support/eventually.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace platform::kernel;

namespace {

// The constructor of the static object below runs before main, so ZALT_CPUS is in place before any
// test starts. The last argument 0 keeps a value already set in the environment; expectations
// here, such as mask 7 and idle threads on CPUs 0 to 2, rest on 3.
struct cpus_env {
    cpus_env() { setenv("ZALT_CPUS", "3", 0); }
} cpus_env_instance;

using image = std::vector<uint8_t>;

image read_image(const std::string &name)
{
    std::ifstream f(std::string(ZALT_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return image((std::istreambuf_iterator<char>(f)), {});
}

// Section headers of a 32-bit image, for patching broken variants.
struct elf_view {
    // A reference, not a copy: what a test changes through the view changes the image it then
    // loads. Pointers into it end with the next resize or assignment of the vector.
    image &bytes;
    Elf32_Ehdr *ehdr() { return reinterpret_cast<Elf32_Ehdr *>(bytes.data()); }
    Elf32_Shdr *shdr(unsigned i) { return reinterpret_cast<Elf32_Shdr *>(bytes.data() + ehdr()->e_shoff) + i; }
    const char *name(unsigned i)
    {
        return reinterpret_cast<const char *>(bytes.data() + shdr(ehdr()->e_shstrndx)->sh_offset +
                                              shdr(i)->sh_name);
    }
    Elf32_Shdr *find(const char *n)
    {
        for (unsigned i = 0; i < ehdr()->e_shnum; ++i)
            if (std::strcmp(name(i), n) == 0)
                return shdr(i);
        return nullptr;
    }
    // find answers null for an unknown name and this does not test for it, so the section has to
    // exist in the fixture. The same holds for index_of and first_site.
    Elf32_Rel *first_rel(const char *n)
    {
        return reinterpret_cast<Elf32_Rel *>(bytes.data() + find(n)->sh_offset);
    }
    // Looks through each symbol table with the string table its sh_link names, and returns the
    // first symbol of that name, or null. The pointer goes into the image, so a case can change
    // st_value or st_shndx in place.
    Elf32_Sym *symbol(const char *n)
    {
        for (unsigned i = 0; i < ehdr()->e_shnum; ++i) {
            Elf32_Shdr *t = shdr(i);
            if (t->sh_type != SHT_SYMTAB)
                continue;
            const char *strings = reinterpret_cast<const char *>(bytes.data() + shdr(t->sh_link)->sh_offset);
            auto *sym = reinterpret_cast<Elf32_Sym *>(bytes.data() + t->sh_offset);
            for (unsigned k = 0; k < t->sh_size / sizeof *sym; ++k)
                if (std::strcmp(strings + sym[k].st_name, n) == 0)
                    return &sym[k];
        }
        return nullptr;
    }
    unsigned index_of(const char *n) { return unsigned(find(n) - shdr(0)); }
    // The first 32-bit word of a section. In a site list the words come in pairs, the start and
    // the end of one patched place, so pair[0] and pair[1] below are the first site.
    uint32_t *first_site(const char *list)
    {
        return reinterpret_cast<uint32_t *>(bytes.data() + find(list)->sh_offset);
    }
    // Each site takes 8 bytes, two 32-bit words, so a list of 24 bytes counts as 3. The compare
    // stops after the 14 characters of the prefix and so adds up the lists of all code names.
    unsigned site_count()
    {
        unsigned n = 0;
        for (unsigned i = 0; i < ehdr()->e_shnum; ++i)
            if (std::strncmp(name(i), ".os_code_addr.", 14) == 0)
                n += shdr(i)->sh_size / 8;
        return n;
    }
};

// A 64-bit header whose table of one 64-byte entry starts 64 bytes before
// the end of the address space, so that its end wraps to 0.
image wrapping_64bit_header(bool program_headers)
{
    image b(128, 0);
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_type = ET_REL;
    h.e_machine = EM_X86_64;
    h.e_ehsize = sizeof h;
    if (program_headers) {
        // The offset is 2^64 - 64. A program header is 56 bytes, so 8 are added to make the entry
        // 64 and the sum exactly 2^64, which is 0 in 64 bits. A bounds check that only compares
        // this end with the file size would let it pass.
        h.e_phoff = ~0ull - 63;
        h.e_phnum = 1;
        h.e_phentsize = sizeof(Elf64_Phdr) + 8;
    } else {
        h.e_shoff = ~0ull - 63;
        h.e_shnum = 1;
        h.e_shentsize = sizeof(Elf64_Shdr);
    }
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

using test_support::eventually;

// The driver hands its result code back in the byte count of the request, apart from the status.
// result() reads it as signed: 0xFFFFFFDA is -38.
struct reply {
    ntstatus status;
    uint32_t bytes;
    int result() const { return int(bytes); }
};

// One loaded driver serves a whole suite, while each test opens its own handle. The load state
// lives in the driver, not in the handle, so TearDown unloads the image to let the next test start
// from state 0.
class Driver : public testing::Test {
protected:
    static inline loaded_driver *driver;

    // A failed ASSERT here ends only this function, not its caller; the same holds for
    // load_and_init. Tests that unload the driver themselves call it to leave a loaded driver
    // behind for the rest of the suite.
    static void load_module()
    {
        ASSERT_EQ(load_driver(ZALT_SYS_PATH, "zalt", &driver), status_success);
    }
    static void SetUpTestSuite() { load_module(); }
    static void TearDownTestSuite()
    {
        (void)unload_driver(driver);
        driver = nullptr;
    }

    void SetUp() override
    {
        debug_capture_start();
        ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);
    }
    void TearDown() override
    {
        (void)call(ZALTUNLOAD);
        // The handle closes only after the unload request, which needs it. In state 0 that request
        // is refused, and the refusal is ignored here.
        close_device(handle);
        set_active_processors(0);
        use_real_system_time();
        debug_capture_stop();
    }

    reply call(uint32_t code, void *in = nullptr, uint32_t in_len = 0, void *out = nullptr,
               uint32_t out_len = 0)
    {
        // The count starts as 0xDEADBEEF so that a test can tell a count the driver returned from
        // one it left alone: a refused request keeps this value.
        reply r{0, 0xDEADBEEF};
        r.status = device_io_control(handle, code, in, in_len, out, out_len, &r.bytes);
        return r;
    }
    template <class T> reply call_with(uint32_t code, T &record) { return call(code, &record, sizeof record); }

    reply load(image &bytes)
    {
        zalt_load_desc d{bytes.data(), uint32_t(bytes.size())};
        return call_with(ZALTLOAD, d);
    }
    void load_and_init(const char *name = "fixture.elf")
    {
        image bytes = read_image(name);
        ASSERT_EQ(load(bytes).result(), 0);
        ASSERT_EQ(call(ZALTINIT).result(), 0);
    }
    reply keys(const char *k) { return call(ZALTKEYHANDLER, const_cast<char *>(k), uint32_t(strlen(k))); }

    std::string log() { return debug_capture_text(); }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
    bool eventually_logged(const std::string &text)
    {
        return eventually([&] { return logged(text); });
    }
    // The load state, told apart by requests that change nothing: a load
    // without an address is refused out of sequence unless the state is 0,
    // a request for no guest RAM unless it is 2.
    int state()
    {
        // The capture starts afresh so that an older refusal in the log cannot decide the answer.
        // A test therefore has to check its own lines before it calls state().
        debug_capture_start();
        zalt_load_desc none{nullptr, 0};
        (void)call_with(ZALTLOAD, none);
        if (!logged("zalt_ioctl(ZALTLOAD) invalid sequence"))
            return 0;
        // In state 2 a count of 0 gets past the sequence check and fails with 22, so nothing is
        // allocated; in state 1 the sequence check refuses it.
        zalt_vmappings_desc d{0, nullptr};
        (void)call_with(ZALTVMAPPINGS, d);
        return logged("zalt_ioctl(ZALTVMAPPINGS) invalid sequence") ? 1 : 2;
    }

    device_handle *handle = nullptr;
};

TEST_F(Driver, VersionAnswersInAnyStateAndChecksItsRecord)
{
    zalt_version_desc v;
    // The record is filled with 0x55 first, so the zeros expected below, the last byte of the tag
    // among them, can only come from the driver.
    std::memset(&v, 0x55, sizeof v);
    reply r = call(ZALTVERSION, nullptr, 0, &v, sizeof v);
    EXPECT_EQ(r.status, status_success);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(v.zvd_driver_version_major, 0u);
    EXPECT_EQ(v.zvd_driver_version_minor, 0u);
    EXPECT_STREQ(v.zvd_driver_version_tag, "preview");
    EXPECT_EQ(v.zvd_driver_version_tag[31], 0);

    r = call(ZALTVERSION, nullptr, 0, &v, 39);
    EXPECT_EQ(r.status, status_invalid_device_request);
    EXPECT_EQ(r.bytes, 0xDEADBEEFu);   // no byte count reaches the caller
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTVERSION) output arguments\n"));

    load_and_init();
    EXPECT_EQ(call(ZALTVERSION, nullptr, 0, &v, sizeof v).status, status_success);
}

TEST_F(Driver, UnknownCodesAndOutOfSequenceRequestsAreRefused)
{
    EXPECT_EQ(call(0x222047).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(222047) not implemented\n"));

    // All twelve are refused in state 0, but not all need a running hypervisor: ZALTINIT is
    // accepted further down straight after the load, in state 1.
    struct { uint32_t code; const char *name; } need_running[] = {
        {ZALTINIT, "ZALTINIT"}, {ZALTSHUTDOWN, "ZALTSHUTDOWN"}, {ZALTUNLOAD, "ZALTUNLOAD"},
        {ZALTEXECUTE, "ZALTEXECUTE"}, {ZALTKEYHANDLER, "ZALTKEYHANDLER"},
        {ZALTHYPERCALL, "ZALTHYPERCALL"}, {ZALTMEMOP, "ZALTMEMOP"}, {ZALTHVMOP, "ZALTHVMOP"},
        {ZALTDOMCTL, "ZALTDOMCTL"}, {ZALTMMAPBATCH, "ZALTMMAPBATCH"}, {ZALTMUNMAP, "ZALTMUNMAP"},
        {ZALTVMAPPINGS, "ZALTVMAPPINGS"},
    };
    uint8_t record[64] = {};
    for (auto &c : need_running) {
        debug_capture_start();
        reply r = call(c.code, record, sizeof record);
        EXPECT_EQ(r.status, status_invalid_device_request) << c.name;
        EXPECT_TRUE(logged(std::string("zalt: zalt_ioctl(") + c.name + ") invalid sequence\n")) << c.name;
    }

    // From here each step works once: a load moves 0 to 1 and a second is refused, then the start
    // moves 1 to 2 and a second is refused.
    image bytes = read_image("fixture.elf");
    ASSERT_EQ(load(bytes).result(), 0);
    debug_capture_start();
    EXPECT_EQ(load(bytes).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTLOAD) invalid sequence\n"));
    EXPECT_EQ(call(ZALTINIT).result(), 0);
    debug_capture_start();
    EXPECT_EQ(call(ZALTINIT).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTINIT) invalid sequence\n"));
}

TEST_F(Driver, LoadRelocatesBindsAndPatchesTheImage)
{
    image bytes = read_image("fixture.elf");
    unsigned sites = elf_view{bytes}.site_count();
    ASSERT_GE(sites, 2u);
    reply r = load(bytes);
    EXPECT_EQ(r.status, status_success);
    EXPECT_EQ(r.result(), 0);
    EXPECT_TRUE(logged("got code for cpu.ax in section .os_code.windows.cpu.ax, len 8\n"));
    EXPECT_TRUE(logged("got code for current.ax in section .os_code.windows.current.ax, len 6\n"));
    EXPECT_FALSE(logged("macos"));
    EXPECT_TRUE(logged("zalt: fixed up " + std::to_string(sites) + " host cpu number code sequences\n"));
    // The size is logged in hexadecimal: 18 is 24 bytes, the entry size the driver insists on in
    // the table of corrupt images below.
    EXPECT_TRUE(logged("sym __sizeof_struct_page_info = 18 (base 0)\n"));
    EXPECT_TRUE(logged("zalt_load done\n"));
    // The caller's bytes are not needed after the request.
    std::fill(bytes.begin(), bytes.end(), 0xCC);

    ASSERT_EQ(call(ZALTINIT).result(), 0);
    // The patched sites run (the 10-byte one too) and read the CPU number.
    EXPECT_TRUE(logged("fixture: start on cpu 0/0 mask 7 max 100000 heap 4096\n"));
    for (int cpu = 0; cpu < 3; ++cpu)
        EXPECT_TRUE(eventually_logged("zalt_idle_thread on cpu " + std::to_string(cpu) + "\n"));
}

TEST_F(Driver, CorruptImagesFailWithTheirMessageAndLeaveStateEmpty)
{
    // Each case takes a fixture, damages a copy in memory and names pieces of the log that must
    // all appear. They are matched as substrings, so a line that stops short, such as "elf_init:
    // shdr overflow", leaves the rest of the message open.
    struct corrupt {
        const char *what;
        const char *file;
        std::function<void(image &)> damage;
        std::vector<std::string> lines;
    } cases[] = {
        {"not ELF", "fixture.elf", [](image &b) { b[1] = 'X'; },
         {"elf_init: not an ELF binary\n", "zalt: load: elf_init failed\n"}},
        {"truncated", "fixture.elf", [](image &b) { b.resize(b.size() / 2); },
         {"elf_init: shdr overflow", "zalt: load: elf_init failed\n"}},
        {"section outside", "fixture.elf",
         [](image &b) { elf_view{b}.find(".text")->sh_offset = 0x7FFFFF00; },
         {"elf_init: section 1 out of bounds", "zalt: load: elf_init failed\n"}},
        {"wrong machine", "fixture.elf", [](image &b) { elf_view{b}.ehdr()->e_machine = 40; },
         {"elf_reloc_section: can't handle machine 40\n", "zalt: load: elf_reloc failed\n"}},
        {"bad relocation type", "fixture.elf",
         [](image &b) {
             Elf32_Rel *r = elf_view{b}.first_rel(".rel.text");
             r->r_info = ELF32_R_INFO(ELF32_R_SYM(r->r_info), R_386_GOT32);
         },
         {"elf_reloc_section: unknown/unsupported reloc type R_386_GOT32 [3]\n",
          "zalt: load: elf_reloc failed\n"}},
        {"relocation outside the image", "fixture.elf",
         [](image &b) { elf_view{b}.first_rel(".rel.text")->r_offset = 0x7FFFFFF0; },
         {"elf_reloc_section: relocation 0 outside .text", "zalt: load: elf_reloc failed\n"}},
        {"relocation at the section's end", "fixture.elf",
         [](image &b) {
             // A relocation patches 4 bytes: one that starts 2 bytes before the end of .text would
             // write 2 bytes past it, although its offset itself is inside.
             elf_view v{b};
             v.first_rel(".rel.text")->r_offset = v.find(".text")->sh_size - 2;
         },
         {"outside .text", "zalt: load: elf_reloc failed\n"}},
        {"relocations without a symbol table", "fixture.elf",
         [](image &b) { elf_view{b}.find(".rel.text")->sh_link = 0x7FFF; },
         {"elf_reloc: relocations for .text without a symbol table\n",
          "zalt: load: elf_reloc failed\n"}},
        {"relocation symbol out of range", "fixture.elf",
         [](image &b) {
             Elf32_Rel *r = elf_view{b}.first_rel(".rel.text");
             r->r_info = ELF32_R_INFO(0xFFFFFF, R_386_32);
         },
         {"elf_reloc_section: invalid symbol: 16777215\n", "zalt: load: elf_reloc failed\n"}},
        {"missing zalt_do_domctl", "fixture-no-domctl.elf", [](image &) {},
         {"zalt: load: zalt get symbol zalt_do_domctl failed\n"}},
        {"local zalt_do_domctl", "fixture-local-domctl.elf", [](image &) {},
         {"zalt: load: zalt get symbol zalt_do_domctl failed\n"}},
        {"missing zalt_info", "fixture-no-info.elf", [](image &) {},
         {"zalt: load: zalt get symbol zalt_info failed\n"}},
        {"site list without host code", "fixture-orphan-site.elf", [](image &) {},
         {"zalt: load: fixup cpu code failed\n"}},
        // Sections the loader reads are checked whatever their type.
        {"null-typed section at the file's end", "fixture.elf",
         [](image &b) {
             // The offset equals the file size, so a section of even one byte runs past the end.
             // With the type set to null, a check that skips such sections would miss it.
             Elf32_Shdr *s = elf_view{b}.find(".rodata");
             s->sh_type = SHT_NULL;
             s->sh_offset = uint32_t(b.size());
         },
         {"elf_init: section 3 out of bounds", "zalt: load: elf_init failed\n"}},
        {"null-typed string table outside", "fixture.elf",
         [](image &b) {
             Elf32_Shdr *s = elf_view{b}.find(".strtab");
             s->sh_type = SHT_NULL;
             s->sh_offset = 0x7FFFFF00;
         },
         {"out of bounds", "zalt: load: elf_init failed\n"}},
        // The image's own tables say it cannot run.
        {"host code shorter than its section", "fixture.elf",
         [](image &b) { *elf_view{b}.first_site(".os_code.windows.cpu.ax") = 3; },
         {"zalt: zalt_fixup_os_code: .os_code.windows.cpu.ax holds 8 bytes for code of 3\n",
          "zalt: load: fixup cpu code failed\n"}},
        {"site list not of pairs", "fixture.elf",
         [](image &b) { elf_view{b}.find(".os_code_addr.cpu.ax")->sh_size = 4; },
         {"zalt: zalt_fixup_os_code: .os_code_addr.cpu.ax is not a list of pairs\n",
          "zalt: load: fixup cpu code failed\n"}},
        {"site outside the code", "fixture.elf",
         [](image &b) {
             // The address is inside the loaded image but in read-only data, so being within the
             // image is not enough to pass: a site must lie in code.
             elf_view v{b};
             uint32_t *pair = v.first_site(".os_code_addr.cpu.ax");
             pair[0] = v.find(".rodata")->sh_addr;
             pair[1] = pair[0] + 8;
         },
         {"zalt: zalt_fixup_os_code: site ", "of .os_code_addr.cpu.ax is outside the code\n",
          "zalt: load: fixup cpu code failed\n"}},
        {"site across the code's end", "fixture.elf",
         [](image &b) {
             // The site starts 4 bytes before the end of the code and is 8 long, so its last 4
             // bytes are outside. Its start alone would pass.
             elf_view v{b};
             uint32_t *pair = v.first_site(".os_code_addr.cpu.ax");
             pair[0] = v.find(".text")->sh_size - 4;
             pair[1] = pair[0] + 8;
         },
         {"is outside the code\n", "zalt: load: fixup cpu code failed\n"}},
        {"site shorter than its code", "fixture.elf",
         [](image &b) {
             uint32_t *pair = elf_view{b}.first_site(".os_code_addr.cpu.ax");
             pair[1] = pair[0] + 4;
         },
         {"of .os_code_addr.cpu.ax is shorter than its code\n", "zalt: load: fixup cpu code failed\n"}},
        {"entry point outside the code", "fixture.elf",
         [](image &b) {
             elf_view v{b};
             v.symbol("zalt_run_vm")->st_shndx = uint16_t(v.index_of(".rodata"));
         },
         {"zalt: zalt_bind_symbols: zalt_run_vm lies outside its section\n",
          "zalt: load: zalt get symbol zalt_run_vm failed\n"}},
        {"entry point beyond its section", "fixture.elf",
         [](image &b) { elf_view{b}.symbol("zalt_do_hvmop")->st_value = 0x2000; },
         {"zalt: load: zalt get symbol zalt_do_hvmop failed\n"}},
        {"host-services block across its section's end", "fixture.elf",
         [](image &b) {
             // The block starts inside its section, 8 bytes before the end, so only a check of its
             // whole extent refuses it.
             elf_view v{b};
             Elf32_Sym *info = v.symbol("zalt_info");
             info->st_value = v.shdr(info->st_shndx)->sh_size - 8;
         },
         {"zalt: zalt_bind_symbols: zalt_info lies outside its section\n",
          "zalt: load: zalt get symbol zalt_info failed\n"}},
        {"frame-table entry of another size", "fixture.elf",
         [](image &b) { elf_view{b}.symbol("__sizeof_struct_page_info")->st_value = 16; },
         {"zalt: zalt_bind_symbols: __sizeof_struct_page_info is 16, not 24\n",
          "zalt: load: zalt get symbol __sizeof_struct_page_info failed\n"}},
        {"x86-64 machine in a 32-bit image", "fixture.elf",
         [](image &b) { elf_view{b}.ehdr()->e_machine = EM_X86_64; },
         {"elf_reloc_section: can't handle machine 62\n", "zalt: load: elf_reloc failed\n"}},
        {"nothing allocated", "fixture.elf",
         [](image &b) {
             elf_view v{b};
             for (unsigned i = 0; i < v.ehdr()->e_shnum; ++i)
                 v.shdr(i)->sh_flags &= ~SHF_ALLOC;
         },
         {"zalt: load: nothing to load\n"}},
        {"section moved onto its neighbour", "fixture.elf",
         [](image &b) { elf_view{b}.find(".rodata")->sh_offset -= 8; },
         {"zalt: load: sections 1 and 3 overlap in the file\n"}},
        {"section moved onto its neighbour in memory", "fixture.elf",
         [](image &b) { elf_view{b}.find(".rodata")->sh_addr -= 0x100; },
         {"zalt: load: sections 1 and 3 overlap in memory\n"}},
        {"image not laid out from 0", "fixture.elf",
         [](image &b) {
             elf_view v{b};
             for (unsigned i = 0; i < v.ehdr()->e_shnum; ++i)
                 if (v.shdr(i)->sh_flags & SHF_ALLOC)
                     v.shdr(i)->sh_addr += 0x1000;
         },
         {"zalt: load: image laid out from 0x1000, not 0\n"}},
        {"no section names", "fixture.elf", [](image &b) { elf_view{b}.ehdr()->e_shstrndx = 0xFFFF; },
         {"zalt: load: no section names\n"}},
        {"section name outside the names", "fixture.elf",
         [](image &b) { elf_view{b}.find(".os_code_addr.cpu.ax")->sh_name = 0x7FFFFFFF; },
         {"zalt: load: section 10 has no name\n"}},
        // Table ends that wrap in a 64-bit header.
        {"64-bit section table end wraps", "fixture.elf",
         [](image &b) { b = wrapping_64bit_header(false); },
         {"elf_init: shdr overflow", "zalt: load: elf_init failed\n"}},
        {"64-bit program header table end wraps", "fixture.elf",
         [](image &b) { b = wrapping_64bit_header(true); },
         {"elf_init: phdr overflow", "zalt: load: elf_init failed\n"}},
        {"site outside the image", "fixture.elf",
         [](image &b) {
             elf_view v{b};
             uint32_t *pair = reinterpret_cast<uint32_t *>(b.data() + v.find(".os_code_addr.cpu.ax")->sh_offset);
             pair[0] = 0x7FFFFFF0;
             pair[1] = 0x7FFFFFFC;
         },
         {"zalt: load: fixup cpu code failed\n"}},
    };
    uint32_t frames = frames_in_use();
    for (auto &c : cases) {
        image bytes = read_image(c.file);
        c.damage(bytes);
        debug_capture_start();
        reply r = load(bytes);
        // A rejected image is still a completed request: the status is success and the 22 comes in
        // the byte count.
        EXPECT_EQ(r.status, status_success) << c.what;
        EXPECT_EQ(r.result(), 22) << c.what;
        for (auto &line : c.lines)
            EXPECT_TRUE(logged(line)) << c.what << ": " << line << "\n" << log();
        EXPECT_FALSE(logged("zalt_load done")) << c.what;
        EXPECT_EQ(state(), 0) << c.what;
        EXPECT_EQ(frames_in_use(), frames) << c.what;
    }
    // The symbol missing first is the one named: nothing after it is looked up.
    image no_info = read_image("fixture-no-info.elf");
    debug_capture_start();
    (void)load(no_info);
    EXPECT_FALSE(logged("sym __start_vyr"));
}

TEST_F(Driver, LoadFaultsOnTheCallersBytesAreCaught)
{
    // A page without access rights: the address can be passed on but faults at the first read,
    // which is how the request meets an exception while it reads the image.
    void *hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    zalt_load_desc d{hole, 4096};
    uint32_t frames = frames_in_use();
    reply r = call_with(ZALTLOAD, d);
    EXPECT_EQ(r.status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTLOAD) exception: 0xC0000005\n"));
    EXPECT_EQ(frames_in_use(), frames);   // nothing of the request stays allocated
    zalt_load_desc none{nullptr, 10};
    EXPECT_EQ(call_with(ZALTLOAD, none).result(), 22);
    EXPECT_TRUE(logged("zalt: load: no address\n"));
    EXPECT_EQ(call(ZALTLOAD, &none, 7).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTLOAD) input arguments\n"));
    EXPECT_EQ(state(), 0);
    munmap(hole, 4096);
}

TEST_F(Driver, ControlRequestsReachTheCoreOnTheLowestCpu)
{
    load_and_init();
    EXPECT_EQ(keys("dq").result(), 0);
    std::string text = log();
    size_t d = text.find("fixture: key d on cpu 0\n"), q = text.find("fixture: key q on cpu 0\n");
    EXPECT_NE(d, std::string::npos);
    EXPECT_NE(q, std::string::npos);
    EXPECT_LT(d, q);
    EXPECT_EQ(call(ZALTKEYHANDLER, const_cast<char *>("x"), 0).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTKEYHANDLER) input arguments\n"));

    zalt_hypercall_desc hc{};
    hc.zhd_op = 17;
    hc.zhd_arg[0] = 1;
    EXPECT_EQ(call_with(ZALTHYPERCALL, hc).result(), 0x30004);
    EXPECT_EQ(call(ZALTHYPERCALL, &hc, 47).status, status_invalid_device_request);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTHYPERCALL) input arguments\n"));
    hc.zhd_op = 64;
    EXPECT_EQ(call_with(ZALTHYPERCALL, hc).result(), -38);   // -38 as a byte count

    zalt_memop_desc memop{5, nullptr};
    // 0xFFFFFFFB is -5 in 32 bits: a negative answer of the core goes through the byte count
    // unchanged.
    EXPECT_EQ(call_with(ZALTMEMOP, memop).bytes, 0xFFFFFFFBu);
    // The core answers with the number it finds at this address, so 1234 shows that it reads the
    // caller's memory through the pointer in the record.
    int domctl_record = 1234;
    zalt_domctl_desc domctl{&domctl_record};
    EXPECT_EQ(call_with(ZALTDOMCTL, domctl).result(), 1234);
    zalt_hvmop_desc hvmop{3, nullptr};
    EXPECT_EQ(call_with(ZALTHVMOP, hvmop).result(), 4);
    EXPECT_EQ(call(ZALTDOMCTL, &domctl, 3).status, status_invalid_device_request);

    // A fault on a caller address inside the request: declined with its code,
    // and the driver goes on.
    zalt_domctl_desc bad{reinterpret_cast<void *>(8)};
    debug_capture_start();
    reply r = call_with(ZALTDOMCTL, bad);
    EXPECT_EQ(r.status, status_invalid_device_request);
    EXPECT_EQ(r.bytes, 0xDEADBEEFu);
    EXPECT_TRUE(logged("zalt: zalt_ioctl(ZALTDOMCTL) exception: 0xC0000005\n"));
    EXPECT_EQ(call_with(ZALTDOMCTL, domctl).result(), 1234);
}

TEST_F(Driver, PerCpuObjectsServeTheCore)
{
    // Time counts in units of 100 ns, so 10 * 10000000 is 10 seconds after the Unix epoch and key
    // u has to report 10. The clock is set before the core starts and moves only when the test
    // advances it.
    set_manual_system_time(kUnixEpochSystemTime + 10 * 10000000LL);
    load_and_init();
    keys("p");
    // CPU 1 does this work on its own, so the line may come after the request has returned. Lines
    // that the request itself produces, as for keys h and u, are checked at once.
    EXPECT_TRUE(eventually_logged("fixture: ipi fd on cpu 1\n"));
    keys("i");
    EXPECT_TRUE(eventually_logged("fixture: softirq on cpu 1\n"));
    keys("h");
    EXPECT_TRUE(logged("fixture: preemption off on cpu 0\n"));
    keys("u");
    EXPECT_TRUE(logged("fixture: unixtime 10\n"));
    // 250 ns is 2 units of 100 ns, relative to the set time.
    keys("t");
    // One unit of the two: the timer must stay quiet. The pause gives one that fires too early the
    // time to show, because something that must not happen cannot be waited for.
    advance_manual_system_time(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(logged("fixture: timer"));
    advance_manual_system_time(1);
    EXPECT_TRUE(eventually_logged("fixture: timer on cpu 1\n"));
}

TEST_F(Driver, OnlyActiveCpusGetObjectsAndTheGuestTheNextOne)
{
    // Mask 5 is binary 101: CPUs 0 and 2 are active and 1 is a gap. It is set before the load, so
    // the core starts with this set, and the guest's CPU is the next active one after 0, here 2.
    set_active_processors(0x5);
    set_manual_system_time(kUnixEpochSystemTime);
    load_and_init();
    EXPECT_TRUE(logged("mask 5 "));
    EXPECT_TRUE(eventually_logged("zalt_idle_thread on cpu 2\n"));
    EXPECT_TRUE(eventually_logged("zalt_idle_thread on cpu 0\n"));
    EXPECT_FALSE(logged("zalt_idle_thread on cpu 1\n"));
    // CPU 1 has no timer: arming it does nothing.
    keys("t");
    advance_manual_system_time(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(logged("fixture: timer"));
    advance_manual_system_time(30000000);
    EXPECT_EQ(call(ZALTEXECUTE).result(), 0);
    EXPECT_TRUE(logged("fixture: run 1 of 0 pages on cpu 2\n"));
}

TEST_F(Driver, WithOneCpuTheGuestSharesCpuZero)
{
    set_active_processors(0x1);
    set_manual_system_time(kUnixEpochSystemTime);
    // The count may already be above 0, so only the difference is checked: with no second CPU for
    // the guest one assertion fails, and the driver then goes on with CPU 0.
    unsigned asserts = debug_assertion_count();
    load_and_init();
    EXPECT_EQ(debug_assertion_count(), asserts + 1);
    EXPECT_TRUE(logged("host_cpu != MAXIMUM_PROCESSORS"));
    EXPECT_TRUE(logged("mask 1 "));
    advance_manual_system_time(30000000);
    EXPECT_EQ(call(ZALTEXECUTE).result(), 0);
    EXPECT_TRUE(logged("fixture: run 1 of 0 pages on cpu 0\n"));
}

TEST_F(Driver, ResetEndsTheMachineInAnyState)
{
    // The request ends the process, so it runs in a child. The threadsafe style starts the test
    // program again for it instead of only forking, since a plain fork would carry over none of
    // the other threads of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call(ZALTRESET), testing::ExitedWithCode(1), "");
}

class GuestRam : public Driver {
protected:
    void SetUp() override
    {
        Driver::SetUp();
        // The manual clock is set before the start so that the hold is measured on it; the 3
        // seconds added afterwards then let the runs of these tests begin at once.
        set_manual_system_time(kUnixEpochSystemTime);
        load_and_init();
        advance_manual_system_time(30000000);   // past the first-run hold
    }
    // One slot more than the largest request here uses: 20000 pages fill 3, so the fourth shows
    // whether the driver writes past its count.
    std::vector<zalt_vmap> slots = std::vector<zalt_vmap>(4);
    reply vmappings(uint32_t pages)
    {
        zalt_vmappings_desc d{pages, slots.data()};
        return call_with(ZALTVMAPPINGS, d);
    }
};

TEST_F(GuestRam, ComesInChunksMappedIntoTheCaller)
{
    uint32_t frames = frames_in_use();
    // Chunks hold 8192 pages, so 20000 make 8192 + 8192 + 3616. The count asked for is the least
    // that must be taken; the driver may use frames of its own besides.
    ASSERT_EQ(vmappings(20000).result(), 0);
    EXPECT_GE(frames_in_use(), frames + 20000);
    for (int k = 0; k < 3; ++k)
        ASSERT_NE(slots[k].vaddr, nullptr);
    EXPECT_EQ(slots[3].vaddr, nullptr);
    // The last chunk holds 3616 pages: its views end there.
    auto *last = static_cast<uint8_t *>(slots[2].vaddr);
    uint32_t f;
    EXPECT_TRUE(frame_of(last + 3615 * 4096, &f));

    EXPECT_EQ(vmappings(100).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: cannot change nr pages\n"));

    ASSERT_EQ(call(ZALTEXECUTE).result(), 0);
    EXPECT_TRUE(logged("fixture: run 1 of 20000 pages on cpu 1\n"));

    // A batch view shows the same frames; the list comes back translated.
    uint32_t list[3] = {0, 8192, 19999};
    // The list names the first page of the first chunk, the first of the second and the last of
    // all, so the view joins frames from different chunks. Page 1 of the view is guest page 8192,
    // the same memory as slots[1].
    zalt_mmapbatch_desc batch{3, 1, 0, 0, list, 0};
    ASSERT_EQ(call_with(ZALTMMAPBATCH, batch).result(), 0);
    auto *view = reinterpret_cast<uint8_t *>(uintptr_t(batch.zmd_addr));
    ASSERT_NE(view, nullptr);
    static_cast<uint8_t *>(slots[1].vaddr)[7] = 0xA5;
    EXPECT_EQ(view[4096 + 7], 0xA5);
    uint32_t mfn;
    ASSERT_TRUE(frame_of(slots[1].vaddr, &mfn));
    EXPECT_EQ(list[1], mfn);

    zalt_munmap_desc unmap{3, 0, batch.zmd_addr};
    EXPECT_EQ(call_with(ZALTMUNMAP, unmap).result(), 0);
    EXPECT_TRUE(logged("zalt WARN: zalt_unmap_pages_from_user("));
    EXPECT_EQ(call_with(ZALTMUNMAP, unmap).result(), 22);   // not a view any more
    EXPECT_TRUE(logged("zalt: zalt_unmap_pages_from_user: MmUnmapLockedPages failed"));

    // Shutdown takes the views away before the pages.
    ASSERT_EQ(call(ZALTSHUTDOWN).result(), 0);
    EXPECT_FALSE(frame_of(slots[0].vaddr, &f));
    EXPECT_EQ(frames_in_use(), frames);
}

TEST_F(GuestRam, BatchMapsOnlyGuestFramesAndBoundsItsCount)
{
    ASSERT_EQ(vmappings(64).result(), 0);
    ASSERT_EQ(call(ZALTEXECUTE).result(), 0);

    // One more than the limit of 16376. The list keeps its 5s, which shows that the count is
    // checked before the core translates the list in place.
    std::vector<uint32_t> big(16377, 5);
    zalt_mmapbatch_desc too_many{16377, 1, 0, 0, big.data(), 0};
    EXPECT_EQ(call_with(ZALTMMAPBATCH, too_many).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_map_pages_to_user: 16377 > MAX_MDL_MAP_PAGES 16376\n\n"));
    EXPECT_EQ(big[0], 5u);
    // The largest view is made.
    std::vector<uint32_t> most(16376, 3);
    zalt_mmapbatch_desc largest{16376, 1, 0, 0, most.data(), 0};
    ASSERT_EQ(call_with(ZALTMMAPBATCH, largest).result(), 0);
    EXPECT_NE(largest.zmd_addr, 0u);
    EXPECT_EQ(largest.zmd_addr >> 32, 0u);
    zalt_munmap_desc unmap_largest{16376, 0, largest.zmd_addr};
    EXPECT_EQ(call_with(ZALTMUNMAP, unmap_largest).result(), 0);

    // A frame the core cannot translate is mapped as a scratch page, never
    // as whatever frame number the list holds; the list keeps the answer.
    uint32_t list[2] = {3, 1000};
    // Guest RAM is 64 pages, so 3 can be translated and 1000 cannot. The whole request still
    // succeeds, and the caller has to look at the list for 0xFFFFFFFF to learn which page is not
    // the guest's.
    zalt_mmapbatch_desc batch{2, 1, 0, 0, list, 0};
    ASSERT_EQ(call_with(ZALTMMAPBATCH, batch).result(), 0);
    EXPECT_EQ(list[1], 0xFFFFFFFFu);
    auto *view = reinterpret_cast<uint8_t *>(uintptr_t(batch.zmd_addr));
    uint32_t f;
    ASSERT_TRUE(frame_of(view + 4096, &f));
    EXPECT_NE(f, 0xFFFFFu);
    for (uint32_t k = 0; k < 2; ++k) {
        uint32_t chunk_frame;
        ASSERT_TRUE(frame_of(static_cast<uint8_t *>(slots[0].vaddr) + 4096 * (k ? 3 : 0), &chunk_frame));
    }

    // A failed translation is the core's result.
    zalt_mmapbatch_desc other{1, 7, 0, 0, list, 0};
    EXPECT_EQ(call_with(ZALTMMAPBATCH, other).result(), -3);
    EXPECT_TRUE(logged("zalt: zalt_map_pages_to_user: VYRMEM_translate_gpfn_list failed fffffffd\n\n"));

    zalt_munmap_desc huge{0x7FFFFFFF, 0, batch.zmd_addr};
    EXPECT_EQ(call_with(ZALTMUNMAP, huge).result(), 22);
}

TEST_F(GuestRam, BadPageCountsAndFailedAllocationsLeaveNoRam)
{
    uint32_t frames = frames_in_use();
    EXPECT_EQ(vmappings(0).result(), 22);
    // Near the top of 32 bits, where rounding up to whole chunks would overflow: 4294963200 + 8191
    // is more than 2^32.
    EXPECT_EQ(vmappings(0xFFFFF000).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: bad nr pages 4294963200\n"));

    inject_memory_fault(memory_fault::page_allocation, 3);   // the second chunk
    // 10000 pages take two chunks, and the failure comes after the first was made, so the frame
    // count below shows that the first is given back.
    EXPECT_EQ(vmappings(10000).result(), 12);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: alloc mdl failed\n"));
    EXPECT_EQ(frames_in_use(), frames);

    inject_memory_fault(memory_fault::short_page_allocation, 1);
    EXPECT_EQ(vmappings(100).result(), 12);
    inject_memory_fault(memory_fault::user_mapping, 1);
    debug_capture_start();
    EXPECT_EQ(vmappings(100).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: failed to map pages to userspace\n"));
    EXPECT_EQ(frames_in_use(), frames);

    // The caller's slot array faults: the request still completes with 22.
    zalt_vmappings_desc d{100, reinterpret_cast<zalt_vmap *>(16)};
    EXPECT_EQ(call_with(ZALTVMAPPINGS, d).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: update vmappings failed\n"));
    EXPECT_EQ(frames_in_use(), frames);

    EXPECT_EQ(vmappings(100).result(), 0);   // may be asked again
}

TEST_F(GuestRam, FreedRamLeavesNoTranslations)
{
    // The second chunk's slot faults: the first chunk is freed again.
    auto *area = static_cast<uint8_t *>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_EQ(mprotect(area + 4096, 4096, PROT_NONE), 0);
    // The array is placed so that slot 0 is the last slot of the first page and slot 1 the first
    // of the second, which has no access rights. 10000 pages need both, so writing the first
    // address works and the second faults.
    zalt_vmappings_desc d{10000, reinterpret_cast<zalt_vmap *>(area + 4096 - sizeof(zalt_vmap))};
    EXPECT_EQ(call_with(ZALTVMAPPINGS, d).result(), 22);
    EXPECT_TRUE(logged("zalt: zalt_create_vmappings: update vmappings failed\n"));
    // Key V logs how many translations the core still holds. Left-over ones would point at frames
    // already freed, so the count must be 0 here and exactly 100 after the next request.
    keys("V");
    EXPECT_TRUE(logged("fixture: vmap entries 0\n"));
    ASSERT_EQ(vmappings(100).result(), 0);
    keys("V");
    EXPECT_TRUE(logged("fixture: vmap entries 100\n"));
    munmap(area, 8192);
}

TEST_F(Driver, TheFirstRunWaitsForTheHoldAndShutdownEndsARunningCall)
{
    // A fresh driver: the hold is kept from its start.
    (void)unload_driver(driver);
    load_module();
    close_device(handle);
    ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);

    set_manual_system_time(kUnixEpochSystemTime);
    load_and_init();
    // The hold lasts longer than 1 second and at most 2.5: the run is still waiting after this
    // step and goes on after the next, which adds 1.5.
    advance_manual_system_time(10000000);   // one second after ZALTINIT
    // 99 stands for a call that has not returned, since no run here answers it. It is atomic
    // because the runner thread writes it while this one reads.
    std::atomic<int> result{99};
    std::thread runner([&] { result = call(ZALTEXECUTE).result(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result, 99);
    advance_manual_system_time(15000000);
    runner.join();
    EXPECT_EQ(result, 0);

    // Later runs do not wait. The second one parks until woken.
    result = 99;
    std::thread second([&] { result = call(ZALTEXECUTE).result(); });
    EXPECT_TRUE(eventually_logged("fixture: run 2 of 0 pages"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, 99);
    keys("w");
    second.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logged("fixture: run woken, running 1\n"));

    // Shutdown wakes a parked run, which sees the hypervisor stopped; guest
    // RAM goes only after it returned.
    result = 99;
    std::thread third([&] { result = call(ZALTEXECUTE).result(); });
    EXPECT_TRUE(eventually_logged("fixture: run 3 of 0 pages"));
    EXPECT_EQ(call(ZALTSHUTDOWN).result(), 0);
    third.join();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(logged("fixture: run woken, running 0\n"));
    // Shutdown goes back to state 1, with the image still loaded; another start needs an unload
    // and a new load.
    EXPECT_EQ(state(), 1);

    // The image was started: it is not started a second time.
    debug_capture_start();
    EXPECT_EQ(call(ZALTINIT).result(), -1);
    EXPECT_TRUE(logged("zalt: zalt_init: core already started once"));
    EXPECT_EQ(state(), 1);
}

TEST_F(Driver, ExceptionsInTheCoreStopIt)
{
    set_manual_system_time(kUnixEpochSystemTime);
    image bytes = read_image("fixture-fault-on-start.elf");
    ASSERT_EQ(load(bytes).result(), 0);
    // The fault becomes the result of the request, -1, rather than its status, and the state stays
    // at 1, so the image can still be unloaded and a good one loaded.
    EXPECT_EQ(call(ZALTINIT).result(), -1);
    EXPECT_TRUE(logged("zalt: exception 0xC0000005 at "));
    EXPECT_TRUE(logged(" in the core on cpu 0\n"));
    EXPECT_TRUE(logged("ldzalt 0x"));
    EXPECT_TRUE(logged("; gdb zalt\n"));
    EXPECT_TRUE(logged(".cxr 0x"));
    // The call queued before the fault reached the core before its memory
    // went: every call sent is served, since its sender may be waiting.
    EXPECT_TRUE(logged("fixture: ipi fd on cpu 0\n"));
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(call(ZALTUNLOAD).result(), 0);

    load_and_init();
    advance_manual_system_time(30000000);
    keys("x");
    debug_capture_start();
    EXPECT_EQ(call(ZALTEXECUTE).result(), -1);
    EXPECT_TRUE(logged(".cxr 0x"));
    // The core is stopped: idle threads no longer call it.
    keys("i");
    // In a running core key i leads to a softirq line from CPU 1; the pause gives it time to
    // appear if the idle threads still called the core.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(logged("fixture: softirq"));
}

// A DPC and an idle thread have no request to fail: a fault there stops the
// core, is reported with its CPU, and the driver stays usable. Calls to that
// CPU are still served: a request that enters the core afterwards and waits
// for one (as a TLB flush of the guest's CPU does) would otherwise spin for
// ever.
TEST_F(Driver, FaultsOnThreadsWithoutARequestStopTheCore)
{
    // Each pass starts from a new load, so the second key meets a fresh core; the shutdown and
    // unload at the end of a pass must work after the fault for this to be possible.
    for (const char *key : {"F", "G"}) {
        load_and_init();
        keys(key);
        EXPECT_TRUE(eventually_logged(" in the core on cpu 1\n")) << key;
        EXPECT_TRUE(logged("zalt: exception 0xC0000005 at ")) << key;
        EXPECT_TRUE(eventually_logged(".cxr 0x")) << key;
        debug_capture_start();
        // Key i asks for work of the idle thread, which must not happen any more, and key W for a
        // call that has to be served. W waits for that call, so its line is there when the request
        // returns.
        keys("iW");
        EXPECT_TRUE(logged("fixture: call served\n")) << key;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(logged("fixture: softirq")) << key;
        EXPECT_EQ(call(ZALTSHUTDOWN).result(), 0) << key;
        EXPECT_EQ(call(ZALTUNLOAD).result(), 0) << key;
    }
}

TEST_F(Driver, UnloadInEveryStateFreesEverything)
{
    uint32_t frames = frames_in_use();
    EXPECT_EQ(call(ZALTUNLOAD).status, status_invalid_device_request);
    image bytes = read_image("fixture.elf");
    ASSERT_EQ(load(bytes).result(), 0);
    EXPECT_EQ(call(ZALTUNLOAD).result(), 0);   // from 1: no idle threads
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(frames_in_use(), frames);

    load_and_init();
    zalt_vmap slot[1];
    zalt_vmappings_desc d{100, slot};
    ASSERT_EQ(call_with(ZALTVMAPPINGS, d).result(), 0);
    EXPECT_EQ(call(ZALTUNLOAD).result(), 0);    // from 2: shut down first
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(frames_in_use(), frames);

    // The next core is not handed the count of the guest RAM freed before.
    set_manual_system_time(kUnixEpochSystemTime);
    load_and_init();
    advance_manual_system_time(30000000);
    debug_capture_start();
    EXPECT_EQ(call(ZALTEXECUTE).result(), 0);
    EXPECT_TRUE(logged("fixture: run 1 of 0 pages")) << log();
    EXPECT_EQ(call(ZALTUNLOAD).result(), 0);
    use_real_system_time();

    // Unloading the driver with a running hypervisor stops and frees it.
    load_and_init();
    ASSERT_EQ(call_with(ZALTVMAPPINGS, d).result(), 0);
    // The handle is closed first, then the driver goes with no ZALTSHUTDOWN or ZALTUNLOAD sent, so
    // its own unload routine has to do the work of both.
    close_device(handle);
    ASSERT_EQ(unload_driver(driver), status_success);
    EXPECT_TRUE(logged("zalt_driver_unload\n"));
    EXPECT_TRUE(logged("zalt_driver_unload done\n"));
    EXPECT_EQ(open_device("\\\\.\\zalt", &handle), status_object_name_not_found);
    load_module();
    EXPECT_EQ(frames_in_use(), frames);   // a new device extension in place of the old
    ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);
}

TEST_F(Driver, ClosingHandlesKeepsTheStateAndOnlyRootOpens)
{
    load_and_init();
    close_device(handle);
    EXPECT_TRUE(logged("zalt_cleanup\n"));
    EXPECT_TRUE(logged("zalt_create_close: close\n"));
    ASSERT_EQ(open_device("\\\\.\\zalt", &handle), status_success);
    // State 2 through a new handle: closing the last handle does not stop the hypervisor, so it
    // runs until a request or the driver's unload ends it.
    EXPECT_EQ(state(), 2);
    // Only root can take on another user and come back, so the check is left out otherwise. The
    // effective id goes back to 0 before the test ends, since later opens need it.
    if (geteuid() == 0) {
        ASSERT_EQ(seteuid(65534), 0);
        device_handle *other = nullptr;
        EXPECT_EQ(open_device("\\\\.\\zalt", &other), status_access_denied);
        ASSERT_EQ(seteuid(0), 0);
    }
}

TEST_F(Driver, SimultaneousLoadsAreSerialised)
{
    image bytes = read_image("fixture.elf");
    std::atomic<int> loaded{0}, refused{0};
    std::vector<std::thread> threads;
    // The four loads race for state 0. The one that wins moves it to 1 and the others must then be
    // refused by the sequence check, as they would be one after another; two successes would mean
    // two cores in memory.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            reply r = load(bytes);
            if (r.status == status_success && r.result() == 0)
                ++loaded;
            else if (r.status == status_invalid_device_request)
                ++refused;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(state(), 1);
}

}  // namespace
