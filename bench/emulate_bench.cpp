// Emulated instructions per second, for two fixed mixes run through
// x86_emulate with trivial callbacks over a flat memory: ALU register and
// memory forms, moves, stack and string instructions; and control
// transfers (conditional and unconditional jumps, LOOP, near calls direct
// and indirect, returns, and a far call and return through a descriptor).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/emulate/x86_emulate.h"

using namespace vyr;

namespace {

constexpr u32 MEM_SIZE = 0x10000;
constexpr u32 CODE = 0x1000, CONTROL_CODE = 0x2000, GDT = 0xa000, DATA = 0x4000, SRC = 0x6000, DST = 0x7000, STACK = 0x9000;
u8 mem[MEM_SIZE];

inline void copy(void *dst, const void *src, unsigned int bytes)
{
    switch (bytes) {
    case 1: __builtin_memcpy(dst, src, 1); break;
    case 2: __builtin_memcpy(dst, src, 2); break;
    case 4: __builtin_memcpy(dst, src, 4); break;
    default: std::memcpy(dst, src, bytes); break;
    }
}

int mem_read(x86_segment, unsigned long off, void *p, unsigned int bytes, x86_emulate_ctxt *)
{
    copy(p, &mem[off & (MEM_SIZE - 1)], bytes);
    return X86EMUL_RC_OK;
}

int mem_write(x86_segment, unsigned long off, void *p, unsigned int bytes, x86_emulate_ctxt *)
{
    copy(&mem[off & (MEM_SIZE - 1)], p, bytes);
    return X86EMUL_RC_OK;
}

int mem_cmpxchg(x86_segment, unsigned long off, void *, void *nw, unsigned int bytes,
                x86_emulate_ctxt *)
{
    copy(&mem[off & (MEM_SIZE - 1)], nw, bytes);
    return X86EMUL_RC_OK;
}

std::vector<u8> mix()
{
    std::vector<u8> c;
    auto b = [&](std::initializer_list<u8> v) { c.insert(c.end(), v); };
    auto d = [&](u32 v) { for (int i = 0; i < 4; i++) c.push_back((u8)(v >> (8 * i))); };
    b({0xbb}); d(DATA);                 // mov ebx, DATA
    b({0xbe}); d(SRC);                  // mov esi, SRC
    b({0xbf}); d(DST);                  // mov edi, DST
    b({0x01, 0xd8});                    // add eax, ebx
    b({0x29, 0xca});                    // sub edx, ecx
    b({0x03, 0x43, 0x10});              // add eax, [ebx+0x10]
    b({0x01, 0x43, 0x14});              // add [ebx+0x14], eax
    b({0x83, 0xc1, 0x01});              // add ecx, 1
    b({0x81, 0x63, 0x18}); d(0x00ff00ff);  // and [ebx+0x18], imm32
    b({0x39, 0xc8});                    // cmp eax, ecx
    b({0x85, 0xc0});                    // test eax, eax
    b({0x40});                          // inc eax
    b({0x31, 0xd2});                    // xor edx, edx
    b({0xc1, 0xe0, 0x03});              // shl eax, 3
    b({0xd1, 0xea});                    // shr edx, 1
    b({0x8b, 0x43, 0x20});              // mov eax, [ebx+0x20]
    b({0x89, 0x4b, 0x24});              // mov [ebx+0x24], ecx
    b({0x89, 0xc2});                    // mov edx, eax
    b({0x8d, 0x44, 0x8b, 0x08});        // lea eax, [ebx+ecx*4+8]
    b({0x0f, 0xb6, 0x43, 0x10});        // movzx eax, byte [ebx+0x10]
    b({0x66, 0x89, 0x43, 0x30});        // mov [ebx+0x30], ax
    b({0x50, 0x53, 0x5a, 0x58});        // push eax; push ebx; pop edx; pop eax
    b({0xff, 0x73, 0x10});              // push dword [ebx+0x10]
    b({0x8f, 0x43, 0x28});              // pop dword [ebx+0x28]
    b({0x6a, 0x05, 0x59});              // push 5; pop ecx
    b({0x9c, 0x9d});                    // pushf; popf
    b({0xa5});                          // movsd
    b({0xab});                          // stosd
    b({0xac});                          // lodsb
    b({0xb9}); d(4);                    // mov ecx, 4
    b({0xf3, 0xa4});                    // rep movsb
    b({0xf3, 0xab});                    // rep stosd (ECX 0: one call)
    return c;
}

// Runs from CONTROL_CODE back to itself; 'sub' and 'farsub' return.
std::vector<u8> control_mix()
{
    std::vector<u8> c;
    auto b = [&](std::initializer_list<u8> v) { c.insert(c.end(), v); };
    auto d = [&](u32 v) { for (int i = 0; i < 4; i++) c.push_back((u8)(v >> (8 * i))); };
    auto here = [&] { return CONTROL_CODE + (u32)c.size(); };
    // The subroutines sit first, jumped over.
    b({0xeb, 0x02});                    // jmp over them
    const u32 sub = here();
    b({0xc3});                          // sub: ret
    const u32 farsub = here();
    b({0xcb});                          // farsub: retf
    b({0xbb}); d(DATA);                 // mov ebx, DATA
    b({0xc7, 0x03}); d(sub);            // mov dword [ebx], sub
    b({0xb9}); d(3);                    // mov ecx, 3
    b({0xe2, 0xfe});                    // loop $ (3 times)
    b({0x83, 0xf9, 0x00});              // cmp ecx, 0
    b({0x74, 0x02});                    // jz +2 (taken)
    b({0xeb, 0xfe});                    // jmp $ (skipped)
    b({0x75, 0x00});                    // jnz +0 (not taken)
    b({0x0f, 0x85}); d(0);              // jnz near +0 (not taken)
    b({0xe8}); d(sub - (here() + 4));   // call sub
    b({0xff, 0x13});                    // call [ebx]
    b({0xb8}); d(sub);                  // mov eax, sub
    b({0xff, 0xd0});                    // call eax
    b({0x9a}); d(farsub); b({0x08, 0x00});  // call 0008:farsub
    b({0xe9}); d(CONTROL_CODE - (here() + 4));  // jmp back to the start
    return c;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

segment_register segs[10];

// Millions of instructions per second over about `seconds`; loops back to
// `start` when EIP reaches `end`.
double measure_once(const x86_emulate_ops &ops, u32 start, u32 end, double seconds)
{
    cpu_user_regs regs{};
    regs.eflags = 0x202;
    regs.esp = STACK;
    regs.eip = start;
    x86_emulate_ctxt ctxt{};
    ctxt.regs = &regs;
    ctxt.addr_size = 32;
    ctxt.sp_size = 32;

    u64 insns = 0;
    double t0 = now(), elapsed = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 100000; i++) {
            if (x86_emulate(&ctxt, &ops) != X86EMUL_RC_OK) {
                std::fprintf(stderr, "emulate_bench: failed at eip %#x\n", regs.eip);
                return -1;
            }
            insns++;
            if (regs.eip == end)
                regs.eip = start;
        }
        elapsed = now() - t0;
    }
    return insns / elapsed / 1e6;
}

// The best of three runs of about 0.4 s: other load on the machine only
// ever slows a run down, so the fastest one is the closest to the
// emulator's own speed.
double measure(const x86_emulate_ops &ops, u32 start, u32 end)
{
    double best = 0;
    for (int run = 0; run < 3; run++) {
        double rate = measure_once(ops, start, end, 0.4);
        if (rate < 0)
            return rate;
        if (rate > best)
            best = rate;
    }
    return best;
}

}  // namespace

int main()
{
    std::vector<u8> code = mix();
    std::memcpy(&mem[CODE], code.data(), code.size());
    std::vector<u8> control = control_mix();
    std::memcpy(&mem[CONTROL_CODE], control.data(), control.size());

    // A flat code segment at selector 8, already accessed.
    const u32 code_desc[2] = {0x0000ffff, 0x00cf9b00};
    std::memcpy(&mem[GDT + 8], code_desc, 8);
    segs[x86_seg_gdtr].base = GDT;
    segs[x86_seg_gdtr].limit = 0xff;
    segs[x86_seg_cs].sel = 8;
    segs[x86_seg_cs].attr.bytes = 0xc9b;

    x86_emulate_ops ops{};
    ops.read = mem_read;
    ops.insn_fetch = mem_read;
    ops.write = mem_write;
    ops.cmpxchg = mem_cmpxchg;
    // POPF asks for the privilege level (SS DPL 0), far calls load CS.
    ops.read_segment = [](x86_segment seg, segment_register *reg, x86_emulate_ctxt *) -> int {
        *reg = segs[seg];
        return X86EMUL_RC_OK;
    };
    ops.write_segment = [](x86_segment seg, segment_register *reg, x86_emulate_ctxt *) -> int {
        segs[seg] = *reg;
        return X86EMUL_RC_OK;
    };

    const double general = measure(ops, CODE, CODE + (u32)code.size());
    if (general < 0)
        return 1;
    std::printf("emulate_insns_per_second: %.1f M/s\n", general);
    // The control mix never reaches its end: it jumps back by itself.
    const double transfers = measure(ops, CONTROL_CODE, 0);
    if (transfers < 0)
        return 1;
    std::printf("emulate_control_insns_per_second: %.1f M/s\n", transfers);
    return 0;
}
