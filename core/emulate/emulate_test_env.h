// Test environment for the emulator: a callback table over either a flat
// test memory with per-segment bases or the host's own memory, with a log
// of every data access, injected failures and recorded exceptions.
#pragma once

#include <cstring>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/emulate/x86_emulate.h"

namespace emu_test {

using namespace vyr;

enum access_kind { ACC_READ, ACC_WRITE, ACC_CMPXCHG, ACC_FETCH, ACC_IN, ACC_OUT, ACC_KINDS };

struct mem_access {
    access_kind kind;
    x86_segment seg;
    unsigned long off;
    unsigned int bytes;
    u64 val;
    bool operator==(const mem_access &o) const
    {
        return kind == o.kind && seg == o.seg && off == o.off && bytes == o.bytes && val == o.val;
    }
};

// One call of a system callback: its name, the register, MSR, vector or
// offset it named, and the value it moved.
struct sys_call {
    std::string what;
    unsigned long n;
    u64 val;
    bool operator==(const sys_call &o) const { return what == o.what && n == o.n && val == o.val; }
};

inline void PrintTo(const sys_call &c, std::ostream *os)
{
    *os << c.what << "(" << std::hex << c.n << ", " << c.val << ")";
}

struct env {
    x86_emulate_ctxt ctxt{};
    cpu_user_regs regs{};
    x86_emulate_ops ops{};

    // Flat memory: address = seg_base[seg] + offset. With `direct` the
    // offset is a host address.
    bool direct;
    std::vector<u8> mem;
    unsigned long seg_base[11] = {};
    segment_register segs[10] = {};

    std::vector<mem_access> log;
    int calls[ACC_KINDS] = {};
    // Fail the nth (1-based) call of a kind with a code.
    access_kind fail_kind = ACC_KINDS;
    int fail_nth = 0;
    int fail_rc = 0;

    // Exceptions raised through inject_hw_exception.
    std::vector<std::pair<int, int>> exceptions;
    int inject_rc = 0;

    std::map<unsigned int, unsigned long> ports;  // port -> value read
    // Bulk callbacks do at most this many repetitions (0: all asked).
    unsigned long bulk_limit = 0;
    int bulk_calls = 0;

    // Behind the CR, DR, MSR, CPUID, WBINVD, INVLPG and software-interrupt
    // callbacks (installed by use_system).
    unsigned long cr[16] = {}, dr[16] = {};
    std::map<unsigned long, u64> msr;
    std::vector<sys_call> sys_log;
    int sys_rc = 0;  // returned by every system callback

    explicit env(bool host_memory = false);
    ~env();

    // Places code at CS:EIP.
    void code(std::initializer_list<u8> bytes, u32 eip = 0x1000);
    void code(const std::vector<u8> &bytes, u32 eip = 0x1000);
    int run();

    u8 *addr(x86_segment seg, unsigned long off, unsigned int bytes);
    void poke(x86_segment seg, unsigned long off, u64 val, unsigned int bytes);
    u64 peek(x86_segment seg, unsigned long off, unsigned int bytes);

    void set_cpl(unsigned int cpl) { segs[x86_seg_ss].attr.fields.dpl = cpl; }
    // A 32-bit TSS at linear `base` with the given limit and map base.
    void set_tss(unsigned long base, u32 limit, u16 map_base);
    void use_bulk();
    // Installs the recording system callbacks; CR0.PE as asked.
    void use_system(bool protected_mode = true);
    // Only read, insn_fetch, write and cmpxchg, as the shadow-paging tables.
    void memory_slots_only();
};

env *current();

}  // namespace emu_test
