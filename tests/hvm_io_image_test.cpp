// Guest port and MMIO accesses on the real image: the scripted guest exits
// at instructions placed in its RAM, the core emulates them, serves what its
// own devices model and posts the rest on the request page, where this test
// plays the device model: it checks each request and answers it.
#include "platform/kernel/debug_output.h"
#include "tests/support/scripted_guest_test.h"

#include <string.h>

#include <array>
#include <string>
#include <utility>

using namespace platform::cpu;
using namespace platform::kernel;
using namespace scripted_guest;

namespace {

constexpr uint32_t kExitIo = 30;
constexpr uint32_t kExitMmio = 44;  // an APIC-access exit takes the MMIO path
constexpr uint32_t kCodeBase = 0x10000;
constexpr uint32_t kMmio = 0xFEB00000;  // above guest RAM: the device model's

struct request {
    bool posted;
    uint8_t type, dir, data_is_ptr, df;
    uint64_t addr, size, count, data;  // data: of writes and pointer requests
};

struct io_case {
    const char *name;
    uint8_t code[8];
    uint8_t len;
    uint32_t reason;
    void (*setup)(guest_registers &g, uint64_t &rflags);
    request expect;
    uint64_t answer;  // of reads; pointer reads get it as each element
    void (*check)(const snapshot &prev, const snapshot &now);
};

constexpr uint8_t R = IOREQ_DIR_READ, W = IOREQ_DIR_WRITE;
constexpr request kInCore = {false, 0, 0, 0, 0, 0, 0, 0, 0};
void no_check(const snapshot &, const snapshot &) {}

// clang-format off
const io_case io_cases[] = {
    {"IN AL", {0xEC}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x12345600; g.edx = 0x3F8; },
     {true, IOREQ_PORT_IO, R, 0, 0, 0x3F8, 1, 1, 0}, 0x5A,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.eax, 0x1234565Au);
     }},
    {"IN AX", {0x66, 0xED}, 2, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x12340000; g.edx = 0x1F0; },
     {true, IOREQ_PORT_IO, R, 0, 0, 0x1F0, 2, 1, 0}, 0xBEEF,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.eax, 0x1234BEEFu);
     }},
    {"IN EAX", {0xED}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.edx = 0xCF8; },
     {true, IOREQ_PORT_IO, R, 0, 0, 0xCF8, 4, 1, 0}, 0xCAFEBABE,
     [](const snapshot &, const snapshot &n) { EXPECT_EQ(n.gprs.eax, 0xCAFEBABEu); }},
    {"OUT AL", {0xEE}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0xFFFFFF41; g.edx = 0x3F8; },
     {true, IOREQ_PORT_IO, W, 0, 0, 0x3F8, 1, 1, 0x41}, 0,
     no_check},
    {"OUT EAX", {0xEF}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x11223344; g.edx = 0xCFC; },
     {true, IOREQ_PORT_IO, W, 0, 0, 0xCFC, 4, 1, 0x11223344}, 0,
     no_check},
    // The debug port is served inside the core: nothing is posted.
    {"OUT AL to the debug port", {0xEE}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 'o'; g.edx = 0xE9; },
     kInCore, 0,
     no_check},
    {"OUT AL to the debug port", {0xEE}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 'k'; },
     kInCore, 0, no_check},
    {"OUT AL to the debug port", {0xEE}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = '\n'; },
     kInCore, 0, no_check},
    {"IN AL from the debug port", {0xEC}, 1, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x12345600; g.edx = 0xE9; },
     kInCore, 0,
     [](const snapshot &, const snapshot &n) { EXPECT_EQ(n.gprs.eax, 0x123456FFu); }},
    // So is a POST code; its read, and a word that reaches the DMA page
    // register beside it, are the device model's.
    {"OUT AL to the POST port", {0xE6, 0x80}, 2, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x55; },
     kInCore, 0, no_check},
    {"IN AL from the POST port", {0xE4, 0x80}, 2, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0; },
     {true, IOREQ_PORT_IO, R, 0, 0, 0x80, 1, 1, 0}, 0x55,
     [](const snapshot &, const snapshot &n) { EXPECT_EQ(n.gprs.eax, 0x55u); }},
    {"OUT AX to the POST port", {0x66, 0xE7, 0x80}, 3, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x1234; },
     {true, IOREQ_PORT_IO, W, 0, 0, 0x80, 2, 1, 0x1234}, 0,
     no_check},
    // The debug port's handler serves single bytes only.
    {"OUT AX to the debug port", {0x66, 0xEF}, 2, kExitIo,
     [](guest_registers &g, uint64_t &) { g.eax = 0x6869; },
     {true, IOREQ_PORT_IO, W, 0, 0, 0xE9, 2, 1, 0x6869}, 0,
     no_check},
    {"REP OUTSB", {0xF3, 0x6E}, 2, kExitIo,
     [](guest_registers &g, uint64_t &) { g.esi = 0x20000; g.ecx = 8; g.edx = 0x3F8; },
     {true, IOREQ_PORT_IO, W, 1, 0, 0x3F8, 1, 8, 0x20000}, 0,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.esi, 0x20008u);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    {"REP INSW downwards", {0xF3, 0x66, 0x6D}, 3, kExitIo,
     [](guest_registers &g, uint64_t &rflags) {
         g.edi = 0x21000; g.ecx = 4; g.edx = 0x1F0; rflags = 0x402;
     },
     {true, IOREQ_PORT_IO, R, 1, 1, 0x1F0, 2, 4, 0x21000}, 0xA55A,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.edi, 0x21000u - 8);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    {"MMIO read of 4 bytes", {0xA1, 0x00, 0x00, 0xB0, 0xFE}, 5, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.eax = 0; },
     {true, IOREQ_MEM_COPY, R, 0, 0, kMmio, 4, 1, 0}, 0x87654321,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.eax, 0x87654321u);
     }},
    {"MMIO read of 2 bytes", {0x66, 0xA1, 0x30, 0x00, 0xB0, 0xFE}, 6, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.eax = 0xFFFFFFFF; },
     {true, IOREQ_MEM_COPY, R, 0, 0, kMmio + 0x30, 2, 1, 0}, 0x1234,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.eax, 0xFFFF1234u);
     }},
    {"MMIO write of 4 bytes", {0x89, 0x0D, 0x10, 0x00, 0xB0, 0xFE}, 6, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.ecx = 0xDEADBEEF; },
     {true, IOREQ_MEM_COPY, W, 0, 0, kMmio + 0x10, 4, 1, 0xDEADBEEF}, 0,
     no_check},
    {"MMIO write of 1 byte", {0xC6, 0x05, 0x20, 0x00, 0xB0, 0xFE, 0x7F}, 7, kExitMmio,
     [](guest_registers &, uint64_t &) {},
     {true, IOREQ_MEM_COPY, W, 0, 0, kMmio + 0x20, 1, 1, 0x7F}, 0,
     no_check},
    {"REP MOVSB from RAM to MMIO", {0xF3, 0xA4}, 2, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.esi = 0x20000; g.edi = kMmio + 0x100; g.ecx = 16; },
     {true, IOREQ_MEM_COPY, W, 1, 0, kMmio + 0x100, 1, 16, 0x20000}, 0,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.esi, 0x20010u);
         EXPECT_EQ(n.gprs.edi, kMmio + 0x110);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    {"REP MOVSD from MMIO to RAM", {0xF3, 0xA5}, 2, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.esi = kMmio + 0x200; g.edi = 0x22000; g.ecx = 4; },
     {true, IOREQ_MEM_COPY, R, 1, 0, kMmio + 0x200, 4, 4, 0x22000}, 0x600DF00D,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.edi, 0x22010u);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    // A string store outside RAM is one request carrying the element.
    {"REP STOSW to MMIO", {0xF3, 0x66, 0xAB}, 3, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.edi = kMmio + 0x300; g.ecx = 8; g.eax = 0xFFFF0720; },
     {true, IOREQ_MEM_COPY, W, 0, 0, kMmio + 0x300, 2, 8, 0x0720}, 0,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.edi, kMmio + 0x310);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    {"REP STOSD downwards to MMIO", {0xF3, 0xAB}, 2, kExitMmio,
     [](guest_registers &g, uint64_t &rflags) {
         g.edi = kMmio + 0x40C; g.ecx = 4; g.eax = 0xA5A5F00F; rflags = 0x402;
     },
     {true, IOREQ_MEM_COPY, W, 0, 1, kMmio + 0x40C, 4, 4, 0xA5A5F00F}, 0,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.edi, kMmio + 0x3FC);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
    // Last: a store to RAM, here across a page, never touches the request slot.
    {"REP STOSB to RAM", {0xF3, 0xAA}, 2, kExitMmio,
     [](guest_registers &g, uint64_t &) { g.edi = 0x23F01; g.ecx = 0x1FF; g.eax = 0x5C; },
     kInCore, 0,
     [](const snapshot &, const snapshot &n) {
         EXPECT_EQ(n.gprs.edi, 0x24100u);
         EXPECT_EQ(n.gprs.ecx, 0u);
     }},
};
// clang-format on

constexpr size_t kCases = sizeof(io_cases) / sizeof(io_cases[0]);

uint32_t code_address(size_t i)
{
    return kCodeBase + 0x20 * static_cast<uint32_t>(i);
}

// The guest reaches case N's instruction with its registers set up.
template <size_t N>
void io_exit(vm_entry_request &r)
{
    const io_case &c = io_cases[N];
    uint64_t rflags = 2;
    c.setup(r.gprs, rflags);
    vmcs_set(r.vmcs, GUEST_RIP, code_address(N));
    vmcs_set(r.vmcs, GUEST_RFLAGS, rflags);
    exit_with(r, c.reason);
}

template <size_t... I>
constexpr auto make_exits(std::index_sequence<I...>)
{
    return std::array<exit_case, sizeof...(I)>{
        exit_case{io_cases[I].name, io_exit<I>, io_cases[I].check}...};
}
const auto io_exits = make_exits(std::make_index_sequence<kCases>());

void expect_request(const ioreq &p, const request &e)
{
    EXPECT_EQ(p.type, e.type);
    EXPECT_EQ(p.dir, e.dir);
    EXPECT_EQ(p.data_is_ptr, e.data_is_ptr);
    EXPECT_EQ(p.df, e.df);
    EXPECT_EQ(p.addr, e.addr);
    EXPECT_EQ(p.size, e.size);
    EXPECT_EQ(p.count, e.count);
    if (e.dir == W || e.data_is_ptr) {
        EXPECT_EQ(p.data, e.data);
    }
}

// Answers as the device model does: the answer first, the state last.
void answer(ioreq &p, const request &e, uint64_t value, uint8_t *ram)
{
    p.state = IOREQ_STATE_INPROCESS;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (e.dir == R && e.data_is_ptr) {
        for (uint64_t i = 0; i < p.count; i++) {
            uint64_t gpa = p.df ? p.data - i * p.size : p.data + i * p.size;
            memcpy(ram + gpa, &value, p.size);
        }
    } else if (e.dir == R) {
        p.data = value;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p.state = IOREQ_STATE_IORESP_READY;
}

using HvmIoImage = Image;

TEST_F(HvmIoImage, PortAndMmioAccessesReachTheDeviceModelOrTheCore)
{
    create_guest(io_exits.data(), kCases, 15);
    for (size_t i = 0; i < kCases; i++)
        memcpy(guest_ram() + code_address(i), io_cases[i].code, sizeof(io_cases[i].code));
    memcpy(guest_ram() + 0x20000, "serial!!ABCDEFGHIJKLMNOP", 24);

    int posted[kCases] = {};
    // Every case fills the slot once, in-core ones too.
    uint64_t io_count_base = request_slot()->io_count;
    int rc = run();
    while (rc == 0 && current_case() < kCases) {
        size_t i = current_case();
        SCOPED_TRACE(io_cases[i].name);
        ioreq &p = *request_slot();
        EXPECT_EQ(p.state, IOREQ_STATE_READY);
        EXPECT_EQ(p.io_count, io_count_base + i + 1);
        expect_request(p, io_cases[i].expect);
        posted[i]++;
        answer(p, io_cases[i].expect, io_cases[i].answer, guest_ram());
        rc = run();
    }
    EXPECT_EQ(rc, -1);  // the script's last exit ends the guest
    std::string debug = debug_capture_text();
    EXPECT_EQ(entries(), kCases + 1) << debug;
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(io_cases[i].name);
        EXPECT_EQ(posted[i], io_cases[i].expect.posted ? 1 : 0);
        // Each instruction completed: the next entry is past it.
        EXPECT_EQ(entry(i + 1).rip, code_address(i) + io_cases[i].len);
    }
    check_cases();

    EXPECT_NE(debug.find("<G><3>HVM1: ok\n"), std::string::npos) << debug;
    // What the device model wrote for the reads landed in guest memory.
    const uint8_t *ram = guest_ram();
    for (uint32_t gpa : {0x21000u, 0x20FFEu, 0x20FFCu, 0x20FFAu})
        EXPECT_EQ(ram[gpa] | ram[gpa + 1] << 8, 0xA55A) << std::hex << gpa;
    for (uint32_t k = 0; k < 4; k++) {
        uint32_t v;
        memcpy(&v, ram + 0x22000 + 4 * k, 4);
        EXPECT_EQ(v, 0x600DF00Du);
    }
    EXPECT_EQ(ram[0x23F00], 0);
    for (uint32_t gpa = 0x23F01; gpa < 0x24100; gpa++)
        ASSERT_EQ(ram[gpa], 0x5C) << std::hex << gpa;
    EXPECT_EQ(ram[0x24100], 0);
    EXPECT_EQ(request_slot()->state, IOREQ_STATE_NONE);
}

// ADD to MMIO reads, waits for the answer, is emulated again with it and
// writes the sum: two requests, one instruction.
void add_to_mmio(vm_entry_request &r)
{
    vmcs_set(r.vmcs, GUEST_RIP, kCodeBase);
    r.gprs.eax = 3;
    exit_with(r, kExitMmio);
}

const exit_case rmw_case[] = {{"ADD to MMIO", add_to_mmio, no_check}};

TEST_F(HvmIoImage, ReadModifyWriteOfMmioAnswersTheReadThenPostsTheWrite)
{
    create_guest(rmw_case, 1, 15);
    const uint8_t add[] = {0x01, 0x05, 0x40, 0x00, 0xB0, 0xFE};  // add %eax, 0xFEB00040
    memcpy(guest_ram() + kCodeBase, add, sizeof(add));
    uint64_t base = request_slot()->io_count;

    ASSERT_EQ(run(), 0);
    ioreq &p = *request_slot();
    expect_request(p, {true, IOREQ_MEM_COPY, R, 0, 0, kMmio + 0x40, 4, 1, 0});
    answer(p, {true, IOREQ_MEM_COPY, R, 0, 0, 0, 0, 0, 0}, 5, guest_ram());
    ASSERT_EQ(run(), 0);
    expect_request(p, {true, IOREQ_MEM_COPY, W, 0, 0, kMmio + 0x40, 4, 1, 8});
    EXPECT_EQ(p.io_count, base + 2);
    answer(p, {true, IOREQ_MEM_COPY, W, 0, 0, 0, 0, 0, 0}, 0, guest_ram());
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(entry(1).rip, kCodeBase + sizeof(add));
}

// A guest memory_op that gives memory back (command 1) completes, and the
// device model is then told to drop its mappings before the guest goes on.
void give_memory_back(vm_entry_request &r)
{
    r.gprs.eax = 12;  // memory_op
    r.gprs.ebx = 1;   // decrease_reservation
    r.gprs.ecx = 0;   // no record: the operation fails, the request still goes
    exit_with(r, 18, 0, 3);
}

const exit_case invalidate_case[] = {
    {"memory_op giving memory back", give_memory_back,
     [](const snapshot &p, const snapshot &n) { EXPECT_EQ(n.rip, p.rip + 3); }},
};

TEST_F(HvmIoImage, GivingMemoryBackSendsAMapCacheInvalidate)
{
    create_guest(invalidate_case, 1, 15);
    uint64_t base = request_slot()->io_count;
    ASSERT_EQ(run(), 0);
    ioreq &p = *request_slot();
    EXPECT_EQ(p.type, IOREQ_MAP_INVALIDATE);
    EXPECT_EQ(p.size, 4u);
    EXPECT_EQ(p.dir, IOREQ_DIR_WRITE);
    EXPECT_EQ(p.data, 0xFFFFFFFFu);
    EXPECT_EQ(p.io_count, base + 1);
    answer(p, {true, IOREQ_MAP_INVALIDATE, W, 0, 0, 0, 0, 0, 0}, 0, guest_ram());
    EXPECT_EQ(run(), -1);
    check_cases();
}

}  // namespace
