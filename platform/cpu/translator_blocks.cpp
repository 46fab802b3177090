// A block is its guest bytes checked, then each instruction as host code on
// the guest's frame: a register operand is the frame's slot for it, a
// memory operand the host address the shared TLB look-up gives, and the
// instruction itself, where it means the same, the host's. The status flags
// live in the frame's EFLAGS, loaded into the host's before an instruction
// that reads them and stored after one that writes them, so that every
// instruction boundary is an exact guest state and any exit is precise.
#include "platform/cpu/translator_blocks.h"

#include "platform/cpu/guest_tlb.h"
#include "platform/cpu/translator.h"
#include "platform/cpu/translator_decode.h"

namespace platform::cpu {
namespace {

// The frame (vyr::cpu_user_regs): the general registers by number, EIP,
// EFLAGS and ESP.
constexpr uint8_t kRegOffset[8] = {24, 4, 8, 0, 44, 20, 12, 16};
constexpr uint8_t kEip = 32, kEflags = 40, kEsp = 44, kEax = 24, kEcx = 4, kEdx = 8;

uint8_t reg_offset(unsigned r, unsigned size)
{
    if (size == 1)
        return r < 4 ? kRegOffset[r] : kRegOffset[r - 4] + 1;  // AH, CH, DH, BH
    return kRegOffset[r];
}

// Accesses are of 1, 2, 4 or 8 bytes.
look_up_size look_up_of(unsigned size)
{
    switch (size) {
    case 1: return kLookUp1;
    case 2: return kLookUp2;
    case 4: return kLookUp4;
    case 8: return kLookUp8;
    }
    __builtin_trap();  // a form that makes another size has no look-up
}

struct stub {
    uint8_t *rel32;
    uint32_t eip, count, status;
};

struct miss {
    uint8_t *rel32;
    const uint8_t *resume;
    uint32_t how;  // size | guest_access << 8
    uint32_t eip, count;
    bool keeps_edx;  // a span's length, which the call-out would lose
};

struct block_emit {
    emitter &e;
    const block_layout &l;
    const uint8_t *code_end; // past the block's guest bytes
    const block_source &src;
    // Up to 5 per instruction, one per 4 guest bytes checked.
    static constexpr unsigned kMaxStubs = 6 * kTranslatorMaxBlock + 15 * kTranslatorMaxBlock / 4;
    stub stubs[kMaxStubs];
    unsigned nstubs = 0;
    miss misses[2 * kTranslatorMaxBlock];
    unsigned nmisses = 0;
    // The host's status flags are the guest's: the last instruction left
    // them so (flags_left), and nothing of this one has changed them yet.
    bool flags_left = false, flags_in_host = false;

    block_emit(emitter &em, const block_layout &lay, const block_source &s, const uint8_t *end)
        : e(em), l(lay), code_end(end), src(s)
    {
    }

    void spend(uint32_t count)
    {
        if (count) {
            e.bs(0x83, 0xAD);  // sub dword [ebp + budget], count
            e.d(static_cast<uint32_t>(l.budget));
            e.b(static_cast<uint8_t>(count));
        }
    }
    void exit_tail(uint32_t count, uint32_t status)
    {
        spend(count);
        e.b(0xB8);  // mov eax, status
        e.d(status);
        emitter::patch(e.jump(), l.exit);
    }
    void set_eip(uint32_t eip)
    {
        e.bs(0xC7, 0x45, kEip);  // mov dword [ebp + EIP], eip
        e.d(eip);
    }
    void exit(uint32_t eip, uint32_t count, uint32_t status)
    {
        set_eip(eip);
        exit_tail(count, status);
    }
    // On to the block at EBX, also in the frame's EIP, while budget is left.
    void exit_dynamic(uint32_t count)
    {
        spend(count);
        emitter::patch(e.jump(CC_G), l.dispatch);
        exit_tail(0, kBlockContinue);
    }
    // On to the block at a known eip: in the same page, through a JMP the
    // dispatcher links to it while budget is left.
    void exit_to(uint32_t eip, uint32_t count)
    {
        if (!same_page(eip)) {
            e.b(0xBB);  // mov ebx, eip
            e.d(eip);
            e.store(kEip, H_EBX);
            exit_dynamic(count);
            return;
        }
        spend(count);
        exit_if(CC_LE, eip, 0, kBlockContinue);  // the budget is spent
        linkable_jump(eip);
    }
    bool same_page(uint32_t eip) const { return !((eip ^ src.eip) >> 12); }
    // A JMP to the block at eip, in this block's page: until it is linked,
    // it asks for the link.
    void linkable_jump(uint32_t eip)
    {
        uint8_t *link = e.jump();
        emitter::patch(link, e.p);
        set_eip(eip);
        e.b(0xBA);  // mov edx, the link's rel32
        e.d(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(link)));
        e.b(0xB8);  // mov eax, kBlockLink
        e.d(kBlockLink);
        emitter::patch(e.jump(), l.exit);
    }
    // mov dword [eax + the ring + at], v: returns where v is.
    uint8_t *set_prediction(uint32_t at, uint32_t v)
    {
        e.bs(0xC7, 0x80);  // mov dword [eax + ring + at], v
        e.d(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.predictions)) + at);
        e.d(v);
        return e.p - 4;
    }
    // A CALL's return to `next` predicted, on the ring's new top: its host
    // address, EIP and tag, and where to go for it, which the caller
    // patches (return_link). A return site in another page is one no
    // return matches (a null host address), which keeps the ring in step.
    uint8_t *predict_return(uint32_t next)
    {
        const uint32_t top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.prediction_top));
        e.b(0xA1);             // mov eax, [top]
        e.d(top);
        e.bs(0x83, 0xC0, 16);  // add eax, 16
        e.b(0x25);             // and eax, the ring's bytes - 1
        e.d(kPredictionMask);
        e.b(0xA3);             // mov [top], eax
        e.d(top);
        if (!same_page(next)) {
            set_prediction(0, 0);
            return nullptr;
        }
        const uint8_t *host = src.code + (next - src.eip);
        set_prediction(0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host)));
        set_prediction(4, next);
        uint8_t *code = set_prediction(8, 0);
        set_prediction(12, src.user ? 3 : 1);  // the tag
        return code;
    }
    // Where a predicted return goes, after the CALL's exit: a RET that
    // matched has spent the budget and found some left, and set EIP.
    void return_link(uint8_t *where, uint32_t next)
    {
        if (!where)
            return;
        const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.p));
        memcpy(where, &at, 4);
        linkable_jump(next);
    }
    // A conditional exit, out of line.
    void exit_if(int cc, uint32_t eip, uint32_t count, uint32_t status)
    {
        stubs[nstubs++] = {e.jump(cc), eip, count, status};
    }
    // The exits of the conditional jumps; those that are the same exit
    // share its code.
    void emit_stubs()
    {
        uint8_t *at[kMaxStubs];
        for (unsigned i = 0; i < nstubs; i++) {
            const stub &s = stubs[i];
            at[i] = e.p;
            for (unsigned k = 0; k < i; k++) {
                if (stubs[k].eip == s.eip && stubs[k].count == s.count && stubs[k].status == s.status) {
                    at[i] = at[k];
                    break;
                }
            }
            emitter::patch(s.rel32, at[i]);
            if (at[i] == e.p)
                exit(s.eip, s.count, s.status);
        }
    }

    // The guest's status flags into the host's: OF by an addition that
    // overflows exactly when it is set, the others by SAHF.
    void flags_in()
    {
        if (flags_in_host) {  // the last instruction left them there
            flags_in_host = false;
            return;
        }
        e.bs(0x8A, 0x45, kEflags + 1);  // mov al, [ebp + EFLAGS + 1]
        e.bs(0x24, 0x08);               // and al, 8
        e.bs(0x04, 0x78);               // add al, 0x78
        e.bs(0x8A, 0x65, kEflags);      // mov ah, [ebp + EFLAGS]
        e.b(0x9E);                      // sahf
    }
    void flags_out(t_flags_out f)
    {
        if (f == t_flags_out::none)
            return;
        if (f == t_flags_out::all) {
            e.b(0x9F);                      // lahf: SF ZF AF PF CF in EFLAGS' places
            e.bs(0x0F, 0x90, 0xC0);         // seto al
            e.bs(0x88, 0x65, kEflags);      // mov [ebp + EFLAGS], ah
        } else {
            e.bs(0x0F, 0x92, 0xC4);         // setc ah
            e.bs(0x0F, 0x90, 0xC0);         // seto al
            e.bs(0x80, 0x65, kEflags, 0xFE);  // and byte [ebp + EFLAGS], ~CF
            e.bs(0x08, 0x65, kEflags);      // or [ebp + EFLAGS], ah
        }
        e.bs(0xC0, 0xE0, 0x03);             // shl al, 3
        e.bs(0x80, 0x65, kEflags + 1, 0xF7);  // and byte [ebp + EFLAGS + 1], ~(OF >> 8)
        e.bs(0x08, 0x45, kEflags + 1);      // or [ebp + EFLAGS + 1], al
    }

    // The memory operand's linear address (the segments are flat) into ESI.
    void address(const t_insn &i)
    {
        if (i.base >= 0)
            e.bs(0x8B, 0x75, kRegOffset[i.base]);   // mov esi, [ebp + base]
        if (i.index >= 0)
            e.bs(0x8B, 0x7D, kRegOffset[i.index]);  // mov edi, [ebp + index]
        if (i.base >= 0 && i.index >= 0) {
            e.bs(0x8D, 0xB4, i.scale << 6 | 0x3E);  // lea esi, [esi + edi * s + disp32]
            e.d(i.disp);
        } else if (i.base >= 0) {
            if (i.disp) {
                e.bs(0x8D, 0xB6);                   // lea esi, [esi + disp32]
                e.d(i.disp);
            }
        } else if (i.index >= 0) {
            e.bs(0x8D, 0x34, i.scale << 6 | 0x3D);  // lea esi, [edi * s + disp32]
            e.d(i.disp);
        } else {
            e.b(0xBE);                              // mov esi, disp32
            e.d(i.disp);
        }
    }
    // The stack's next free dword (PUSH) or its top (POP) into ESI.
    void stack_address(bool push)
    {
        e.bs(0x8B, 0x75, kEsp);  // mov esi, [ebp + ESP]
        if (push)
            e.bs(0x8D, 0x76, 0xFC);  // lea esi, [esi - 4]
    }
    // ESI: the linear address of `size` bytes becomes their host address,
    // by the shared look-up. Returns the rel32 of the jump taken on a miss.
    uint8_t *look_up(t_access a, unsigned size)
    {
        e.b(0xE8);  // call the look-up
        emitter::patch(e.p, l.look_ups->at[a == t_access::write][src.user][look_up_of(size)]);
        e.p += 4;
        return e.jump(CC_NE);
    }
    // A miss calls out to fill the TLB (emit_misses).
    void translate(unsigned size, t_access a, uint32_t eip, uint32_t count)
    {
        uint8_t *miss = look_up(a, size);
        const auto access = a == t_access::write ? ACC_WRITE : ACC_READ;
        misses[nmisses++] = {miss, e.p, size | access << 8, eip, count, false};
    }
    // EDX bytes (at least one), within the first byte's page: a miss fills
    // the TLB as for one byte; a span past the page is the interpreter's.
    void translate_span(t_access a, uint32_t eip, uint32_t count)
    {
        e.bs(0x8D, 0x44, 0x16, 0xFF);  // lea eax, [esi + edx - 1]
        e.bs(0x31, 0xF0);              // xor eax, esi
        e.b(0x3D);                     // cmp eax, 0xFFF: another page?
        e.d(0xFFF);
        exit_if(CC_A, eip, count, kBlockInterpret);
        translate(1, a, eip, count);
        misses[nmisses - 1].keeps_edx = true;
    }
    // The misses, out of line: the call-out gives the host address, or the
    // instruction is the interpreter's.
    void emit_misses()
    {
        for (unsigned k = 0; k < nmisses; k++) {
            const miss &m = misses[k];
            emitter::patch(m.rel32, e.p);
            const uint8_t pad = m.keeps_edx ? 8 : 12;  // the call's stack aligned
            if (m.keeps_edx)
                e.b(0x52);           // push edx
            e.bs(0x89, 0xF2);        // mov edx, esi: the linear address
            e.bs(0x89, 0xE8);        // mov eax, ebp: the frame
            e.b(0xB9);               // mov ecx, how
            e.d(m.how);
            e.bs(0x83, 0xEC, pad);   // sub esp, pad
            e.b(0xE8);               // call
            emitter::patch(e.p, static_cast<const uint8_t *>(l.fill));
            e.p += 4;
            e.bs(0x83, 0xC4, pad);   // add esp, pad
            if (m.keeps_edx)
                e.b(0x5A);           // pop edx
            e.bs(0x85, 0xC0);        // test eax, eax
            exit_if(CC_E, m.eip, m.count, kBlockInterpret);
            e.bs(0x89, 0xC6);        // mov esi, eax
            emitter::patch(e.jump(), m.resume);
        }
    }
    // After a store through ESI: when it reached the block's own later
    // bytes, the block ends there and the changed code is checked again.
    void check_own_code(unsigned size, const uint8_t *next, uint32_t next_eip, uint32_t count)
    {
        if (next >= code_end)
            return;
        const uint32_t from = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next));
        const uint32_t span = static_cast<uint32_t>(code_end - next);
        e.bs(0x8D, 0x86);  // lea eax, [esi + size - 1 - next]
        e.d(size - 1 - from);
        e.b(0x3D);         // cmp eax, span + size - 2
        e.d(span + size - 2);
        exit_if(CC_BE, next_eip, count, kBlockContinue);
    }
    // FS or GS a 4 GB data segment for the access, or the instruction is
    // the interpreter's.
    void based_segment_check(const t_insn &i, uint32_t eip, uint32_t count)
    {
        const bool write = i.access == t_access::write;
        e.bs(0xF6, 0x85);  // test byte [ebp + whole + write], the segment's bit
        e.d(static_cast<uint32_t>(l.whole + write));
        e.b(static_cast<uint8_t>(1u << i.seg));
        exit_if(CC_E, eip, count, kBlockInterpret);
    }
    // The r/m operand as a host ModRM: [ESI] or the register's slot.
    void operand(unsigned reg_field, const t_insn &i)
    {
        if (i.mem)
            e.b(0x06 | reg_field << 3);
        else
            e.at_frame(reg_field, reg_offset(i.rm, i.size == 1 ? 1 : 4));
    }
    void prefix(const t_insn &i)
    {
        if (i.o16)
            e.b(0x66);
    }
    void opcode(const t_insn &i)
    {
        if (i.lock)
            e.b(0xF0);
        prefix(i);
        if (i.twobyte)
            e.b(0x0F);
        e.b(i.op);
    }

    // PUSH of a register's slot (from_frame) or of an immediate.
    void push(uint32_t eip, uint32_t count, bool from_frame, uint32_t v)
    {
        stack_address(true);
        translate(4, t_access::write, eip, count);
        if (from_frame) {
            e.load(H_EAX, static_cast<uint8_t>(v));
            e.bs(0x89, 0x06);  // mov [esi], eax
        } else {
            e.bs(0xC7, 0x06);  // mov dword [esi], v
            e.d(v);
        }
        e.bs(0x83, 0x6D, kEsp, 4);  // sub dword [ebp + ESP], 4
    }
    // PUSH of EBX, which a miss on the stack keeps.
    void push_ebx(uint32_t eip, uint32_t count)
    {
        stack_address(true);
        translate(4, t_access::write, eip, count);
        e.bs(0x89, 0x1E);           // mov [esi], ebx
        e.bs(0x83, 0x6D, kEsp, 4);  // sub dword [ebp + ESP], 4
    }

    // The guard of DIV and IDIV (divisor in ECX, dividend in EDX:EAX): a
    // quotient the host could not give (#DE) is the interpreter's.
    void division_guard(const t_insn &i, uint32_t eip, uint32_t count)
    {
        e.bs(0x85, 0xC9);  // test ecx, ecx
        exit_if(CC_E, eip, count, kBlockInterpret);
        if (i.reg == 6) {
            e.bs(0x39, 0xCA);  // cmp edx, ecx
            exit_if(CC_AE, eip, count, kBlockInterpret);
            return;
        }
        // IDIV: a dividend that is EAX sign-extended, and not INT_MIN / -1.
        e.bs(0x89, 0xC3);        // mov ebx, eax
        e.bs(0xC1, 0xFB, 31);    // sar ebx, 31
        e.bs(0x39, 0xD3);        // cmp ebx, edx
        exit_if(CC_NE, eip, count, kBlockInterpret);
        e.bs(0x83, 0xF9, 0xFF);  // cmp ecx, -1
        e.bs(0x75, 0x0B);        // jne past the check (5 + 6 bytes)
        e.b(0x3D);               // cmp eax, 0x80000000
        e.d(0x80000000u);
        exit_if(CC_E, eip, count, kBlockInterpret);
    }

    // An instruction at eip (host: its bytes), `count` done before it;
    // flags_dead: a later one overwrites its status flags before anything
    // could look at them; next_reads: the next one reads them.
    void insn(const t_insn &i, uint32_t eip, const uint8_t *host, uint32_t count, bool flags_dead,
              bool next_reads);
    void double_shift(const t_insn &i, bool flags_dead);
    void bit_string_offset(const t_insn &i);
    void compare_exchange(const t_insn &i);
    void compare_exchange8();
    void bit_scan(const t_insn &i);
    void string_step(const t_insn &i, uint32_t eip, uint32_t count);
    void transfer(const t_insn &i, uint32_t eip, uint32_t count);
    void repeated_string(const t_insn &i, uint32_t eip, uint32_t count);
    void repeated_compare(const t_insn &i, uint32_t eip, uint32_t count);
    // The spans of EDX bytes at the guest's ESI (when `both`, read) and EDI
    // into host addresses in ESI and EDI, as the host's string
    // instructions take them.
    void string_spans(bool both, t_access at_edi, uint32_t eip, uint32_t count)
    {
        if (both) {
            e.bs(0x8B, 0x75, kRegOffset[6]);  // mov esi, [ebp + ESI]
            translate_span(t_access::read, eip, count);
            e.bs(0x89, 0xF3);                 // mov ebx, esi
        }
        e.bs(0x8B, 0x75, kRegOffset[7]);      // mov esi, [ebp + EDI]
        translate_span(at_edi, eip, count);
        e.bs(0x89, 0xF7);                     // mov edi, esi
        if (both)
            e.bs(0x89, 0xDE);                 // mov esi, ebx
    }
    // EDX bounded by the bytes left in the page of the pointer in the
    // frame's slot.
    void bound_by_page(uint8_t slot)
    {
        e.bs(0x8B, 0x4D, slot);    // mov ecx, [ebp + slot]
        e.bs(0x81, 0xE1);          // and ecx, 0xFFF
        e.d(0xFFF);
        e.bs(0xF7, 0xD9);          // neg ecx
        e.bs(0x81, 0xC1);          // add ecx, 4096
        e.d(4096);
        e.bs(0x39, 0xCA);          // cmp edx, ecx
        e.bs(0x0F, 0x47, 0xD1);    // cmova edx, ecx
    }
};

// REP MOVS and REP STOS upwards, each run within a page, by the host's
// own: element after element, as the guest's would. Anything else
// (downwards, across a page, a fault) is the interpreter's. The block ends
// after it: code it wrote is checked when the next block is entered.
void block_emit::repeated_string(const t_insn &i, uint32_t eip, uint32_t count)
{
    const bool movs = i.form == t_form::rep_movs;
    e.bs(0xF6, 0x45, kEflags + 1, 0x04);  // test byte [ebp + EFLAGS + 1], DF >> 8
    exit_if(CC_NE, eip, count, kBlockInterpret);
    e.load(H_ECX, kEcx);
    e.bs(0x85, 0xC9);                     // test ecx, ecx
    uint8_t *none = e.jump(CC_E);
    e.bs(0x81, 0xF9);                     // cmp ecx, a page of elements
    e.d(4096 / i.size);
    exit_if(CC_A, eip, count, kBlockInterpret);
    if (i.size == 4) {
        e.bs(0x8D, 0x14, 0x8D);           // lea edx, [ecx * 4]: the bytes
        e.d(0);
    } else {
        e.bs(0x89, 0xCA);                 // mov edx, ecx
    }
    string_spans(movs, t_access::write, eip, count);
    if (!movs)
        e.load(H_EAX, kEax);
    e.load(H_ECX, kEcx);
    e.bs(0xF3, i.op);                     // rep movs / rep stos
    if (movs)
        e.bs(0x01, 0x55, kRegOffset[6]);  // add [ebp + ESI], edx
    e.bs(0x01, 0x55, kRegOffset[7]);      // add [ebp + EDI], edx
    e.bs(0xC7, 0x45, kEcx);               // mov dword [ebp + ECX], 0
    e.d(0);
    emitter::patch(none, e.p);
    exit_to(eip + i.length, count + 1);
}

// REPE and REPNE CMPSB and SCASB upwards by the host's own, run as far as
// the elements' pages allow: one that stops there, by its condition or its
// count, is done; one the page end stops first commits nothing, its results
// dropped (it wrote nothing), and is the interpreter's, as are the rest
// (downwards, a fault). The block ends after it.
void block_emit::repeated_compare(const t_insn &i, uint32_t eip, uint32_t count)
{
    const bool cmps = i.op == 0xA6;
    e.bs(0xF6, 0x45, kEflags + 1, 0x04);  // test byte [ebp + EFLAGS + 1], DF >> 8
    exit_if(CC_NE, eip, count, kBlockInterpret);
    e.load(H_EDX, kEcx);
    e.bs(0x85, 0xD2);                     // test edx, edx
    uint8_t *none = e.jump(CC_E);
    if (cmps)
        bound_by_page(kRegOffset[6]);
    bound_by_page(kRegOffset[7]);
    string_spans(cmps, t_access::read, eip, count);
    if (!cmps)
        e.load(H_EAX, kEax);
    e.bs(0x89, 0xD1);                     // mov ecx, edx
    e.bs(i.repne ? 0xF2 : 0xF3, i.op);    // repne / repe cmpsb / scasb
    e.b(0x9F);                            // lahf
    e.bs(0x0F, 0x90, 0xC0);               // seto al
    e.bs(0xF6, 0xC4, 0x40);               // test ah, ZF
    uint8_t *stopped = e.jump(i.repne ? CC_NE : CC_E);
    e.bs(0x3B, 0x55, kEcx);               // cmp edx, [ebp + ECX]: was the run all of the count?
    exit_if(CC_NE, eip, count, kBlockInterpret);
    emitter::patch(stopped, e.p);
    e.bs(0x29, 0xCA);                     // sub edx, ecx: the elements done
    e.bs(0x29, 0x55, kEcx);               // sub [ebp + ECX], edx
    if (cmps)
        e.bs(0x01, 0x55, kRegOffset[6]);  // add [ebp + ESI], edx
    e.bs(0x01, 0x55, kRegOffset[7]);      // add [ebp + EDI], edx
    e.bs(0x88, 0x65, kEflags);            // mov [ebp + EFLAGS], ah
    e.bs(0xC0, 0xE0, 0x03);               // shl al, 3
    e.bs(0x80, 0x65, kEflags + 1, 0xF7);  // and byte [ebp + EFLAGS + 1], ~(OF >> 8)
    e.bs(0x08, 0x45, kEflags + 1);        // or [ebp + EFLAGS + 1], al
    emitter::patch(none, e.p);
    exit_to(eip + i.length, count + 1);
}

// SHLD and SHRD by the host's, which gives the result, CF, SF, ZF and PF.
// OF is the interpreter's: set by a change of the sign at any count (the
// host defines it for a count of 1 only); AF stays. A count of 0 (CL's)
// changes nothing. The old value waits in EDX.
void block_emit::double_shift(const t_insn &i, bool flags_dead)
{
    flags_in();
    if (i.uses_ecx)
        e.load(H_ECX, kEcx);
    e.b(0x8B);  // mov edx, r/m
    operand(H_EDX, i);
    e.load(H_EAX, kRegOffset[i.reg]);
    opcode(i);
    operand(H_EAX, i);
    e.imm(i.imm, i.imm_len);
    if (flags_dead)
        return;
    e.b(0x9F);  // lahf
    uint8_t *unchanged = nullptr;
    if (i.uses_ecx) {
        e.bs(0xF6, 0xC1, 0x1F);  // test cl, 31
        unchanged = e.jump(CC_E);
    }
    e.bs(0x8A, 0x45, kEflags);      // mov al, [ebp + EFLAGS]
    e.bs(0x24, 0x10);               // and al, AF
    e.bs(0x80, 0xE4, 0xC7);         // and ah, SF ZF PF CF and the fixed bit
    e.bs(0x08, 0xC4);               // or ah, al
    e.bs(0x88, 0x65, kEflags);      // mov [ebp + EFLAGS], ah
    e.b(0x8B);                      // mov eax, r/m: the result
    operand(H_EAX, i);
    e.bs(0x31, 0xD0);               // xor eax, edx
    e.bs(0xC1, 0xE8, 31);           // shr eax, 31
    e.bs(0xC1, 0xE0, 11);           // shl eax, 11: OF
    e.bs(0x81, 0x65, kEflags);      // and dword [ebp + EFLAGS], ~OF
    e.d(~0x800u);
    e.bs(0x09, 0x45, kEflags);      // or [ebp + EFLAGS], eax
    if (unchanged)
        emitter::patch(unchanged, e.p);
}

// BT, BTS, BTR and BTC on memory with a register offset address a bit
// string: the offset's signed high bits move the address (ESI) by dwords,
// before the look-up; the bit within the dword is the offset's low five.
void block_emit::bit_string_offset(const t_insn &i)
{
    e.load(H_EDX, kRegOffset[i.reg]);
    e.bs(0xC1, 0xFA, 5);        // sar edx, 5
    e.bs(0x8D, 0x34, 0x96);     // lea esi, [esi + edx * 4]
}

// CMPXCHG on memory by the host's, the guest's register in EDX and its
// accumulator in EAX, stored back at the operand's size. The host's is
// locked even without the guest's LOCK: a failed comparison writes the old
// value back, which must not undo a store another writer made meanwhile
// (the interpreter writes nothing then).
void block_emit::compare_exchange(const t_insn &i)
{
    e.load(H_EDX, reg_offset(i.reg, i.reg_size), i.reg_size);
    e.load(H_EAX, kEax);
    if (!i.lock)
        e.b(0xF0);
    opcode(i);
    operand(H_EDX, i);
    e.store(kEax, H_EAX, i.size);
}

// CMPXCHG8B by the host's, locked as CMPXCHG is, the guest's EDX:EAX and
// ECX:EBX in the host's; it changes ZF alone.
void block_emit::compare_exchange8()
{
    e.load(H_EAX, kEax);
    e.load(H_EDX, kEdx);
    e.load(H_ECX, kEcx);
    e.load(H_EBX, kRegOffset[3]);
    e.bs(0xF0, 0x0F, 0xC7, 0x0E);     // lock cmpxchg8b [esi]
    e.store(kEax, H_EAX);
    e.store(kEdx, H_EDX);
    e.bs(0x0F, 0x94, 0xC1);           // setz cl
    e.bs(0xC0, 0xE1, 0x06);           // shl cl, 6: ZF
    e.bs(0x80, 0x65, kEflags, 0xBF);  // and byte [ebp + EFLAGS], ~ZF
    e.bs(0x08, 0x4D, kEflags);        // or [ebp + EFLAGS], cl
}

// BSF and BSR as the interpreter runs them: a source of 0 sets ZF and
// leaves the destination; any other clears ZF and writes the bit's index.
// The other status flags stay.
void block_emit::bit_scan(const t_insn &i)
{
    if (i.size == 2)
        e.bs(0x0F, 0xB7);  // movzx ecx, word r/m
    else
        e.b(0x8B);         // mov ecx, r/m
    operand(H_ECX, i);
    e.bs(0x85, 0xC9);           // test ecx, ecx
    e.bs(0x0F, 0x94, 0xC2);     // setz dl
    uint8_t *zero = e.jump(CC_E);
    e.bs(0x0F, i.op, 0xC1);     // bsf / bsr eax, ecx
    e.store(kRegOffset[i.reg], H_EAX, i.reg_size);
    emitter::patch(zero, e.p);
    e.bs(0xC0, 0xE2, 0x06);           // shl dl, 6: ZF
    e.bs(0x80, 0x65, kEflags, 0xBF);  // and byte [ebp + EFLAGS], ~ZF
    e.bs(0x08, 0x55, kEflags);        // or [ebp + EFLAGS], dl
}

// One element of MOVS, STOS, LODS or SCAS: its accesses looked up first
// (a miss on any commits nothing; MOVS's element waits in EBX), then the
// pointers moved by DF, then the store or SCAS's comparison, whose status
// flags go out as an instruction's.
void block_emit::string_step(const t_insn &i, uint32_t eip, uint32_t count)
{
    const unsigned n = i.size;
    const bool from_esi = i.op <= 0xA5 || i.op == 0xAC || i.op == 0xAD;  // MOVS, LODS
    const bool stores = i.access == t_access::write, scas = i.op >= 0xAE;
    auto sized = [&](uint8_t byte_op, uint8_t modrm) {  // op [esi] at the element's size
        if (n == 2)
            e.b(0x66);
        e.bs(n == 1 ? byte_op : byte_op + 1, modrm);
    };
    if (from_esi) {
        e.bs(0x8B, 0x75, kRegOffset[6]);  // mov esi, [ebp + ESI]
        translate(n, t_access::read, eip, count);
        sized(0x8A, 0x1E);                // mov ebx, [esi]
    }
    if (stores || scas) {
        e.bs(0x8B, 0x75, kRegOffset[7]);  // mov esi, [ebp + EDI]
        translate(n, i.access, eip, count);
    }
    e.bs(0x0F, 0xBA, 0x65, kEflags, 10);  // bt dword [ebp + EFLAGS], 10: DF
    e.bs(0x19, 0xC9);                     // sbb ecx, ecx
    e.bs(0x8D, 0x0C, (n == 1 ? 1 : n == 2 ? 2 : 3) << 6 | 0x0D);  // lea ecx, [ecx * 2n + n]
    e.d(n);
    if (from_esi)
        e.bs(0x01, 0x4D, kRegOffset[6]);  // add [ebp + ESI], ecx
    if (i.op != 0xAC && i.op != 0xAD)
        e.bs(0x01, 0x4D, kRegOffset[7]);  // add [ebp + EDI], ecx
    if (i.op == 0xAC || i.op == 0xAD) {
        e.store(kEax, H_EBX, n);          // LODS
    } else if (i.op <= 0xA5) {
        sized(0x88, 0x1E);                // MOVS: mov [esi], ebx
    } else {
        e.load(H_EAX, kEax, n);
        sized(scas ? 0x3A : 0x88, 0x06);  // SCAS: cmp eax, [esi]; STOS: mov [esi], eax
    }
}

void block_emit::insn(const t_insn &i, uint32_t eip, const uint8_t *host, uint32_t count,
                      bool flags_dead, bool next_reads)
{
    const uint32_t next = eip + i.length;
    const bool memory = i.mem && i.access != t_access::none && !t_ends_block(i);
    // Before its flags are loaded, only a memory operand's look-up and BT's
    // offset change the host's.
    const bool bit_offset = i.form == t_form::reg_and_rm && i.twobyte && (i.op & 0xC7) == 0x83;
    flags_in_host = flags_left && !memory && !bit_offset;
    flags_left = false;
    if (memory) {
        if (i.seg >= 0)
            based_segment_check(i, eip, count);
        address(i);
        if (i.seg >= 0) {
            e.bs(0x03, 0xB5);  // add esi, [ebp + the segment's base]
            e.d(static_cast<uint32_t>(l.base[i.seg - vyr::x86_seg_fs]));
        }
        if (bit_offset)
            bit_string_offset(i);
        translate(i.size, i.access, eip, count);
    }
    switch (i.form) {
    case t_form::reg_and_rm: {
        // BT's register offset is taken modulo 32 here, so the host's form
        // on the frame's slot stays within it.
        const bool bit_test = i.twobyte && (i.op & 0xC7) == 0x83;
        const host_reg value = bit_test ? H_EDX : H_EAX;
        if (bit_test) {
            e.load(H_EDX, kRegOffset[i.reg]);
            e.bs(0x83, 0xE2, 31);  // and edx, 31
        }
        if (i.flags_in)
            flags_in();  // through EAX: the operands load after it
        if (i.reads_reg && !bit_test)
            e.load(H_EAX, reg_offset(i.reg, i.reg_size), i.reg_size);
        opcode(i);
        operand(value, i);
        e.imm(i.imm, i.imm_len);
        if (i.writes_reg)
            e.store(reg_offset(i.reg, i.reg_size), value, i.reg_size);
        break;
    }
    case t_form::rm_digit:
        if (i.flags_in)
            flags_in();
        if (i.uses_ecx)
            e.load(H_ECX, kEcx);
        if (i.uses_eax_edx) {
            e.load(H_EAX, kEax);
            e.load(H_EDX, kEdx);
        }
        if (i.divides) {
            e.b(0x8B);  // mov ecx, r/m
            operand(H_ECX, i);
            division_guard(i, eip, count);
            e.bs(0xF7, i.reg == 6 ? 0xF1 : 0xF9);  // div / idiv ecx
        } else {
            opcode(i);
            operand(i.reg, i);
            e.imm(i.imm, i.imm_len);
        }
        if (i.uses_eax_edx) {
            e.store(kEax, H_EAX);
            e.store(kEdx, H_EDX);
        }
        break;
    case t_form::double_shift:
        double_shift(i, flags_dead);
        break;
    case t_form::acc_imm:
        if (i.flags_in)
            flags_in();
        e.load(H_EAX, kEax);
        opcode(i);
        e.imm(i.imm, i.imm_len);
        if (i.writes_reg)
            e.store(kEax, H_EAX);
        break;
    case t_form::mov_reg_imm:
        prefix(i);
        e.bs(i.reg_size == 1 ? 0xC6 : 0xC7, 0x45, reg_offset(i.reg, i.reg_size));
        e.imm(i.imm, i.reg_size);
        break;
    case t_form::inc_dec_reg:
        flags_in();
        prefix(i);
        e.bs(0xFF, 0x45 | (i.op >= 0x48 ? 1 : 0) << 3, kRegOffset[i.reg]);
        break;
    case t_form::push_reg:
        push(eip, count, true, kRegOffset[i.reg]);
        break;
    case t_form::push_imm:
        push(eip, count, false, i.imm);
        break;
    case t_form::push_rm:
        e.bs(0x8B, 0x1E);  // mov ebx, [esi]: a miss on the stack after it commits nothing
        push_ebx(eip, count);
        break;
    case t_form::push_flags:
        push(eip, count, true, kEflags);
        break;
    case t_form::cmpxchg:
        compare_exchange(i);
        break;
    case t_form::cmpxchg8b:
        compare_exchange8();
        break;
    case t_form::bit_scan:
        bit_scan(i);
        break;
    case t_form::string_step:
        string_step(i, eip, count);
        break;
    case t_form::pop_reg:
        stack_address(false);
        translate(4, t_access::read, eip, count);
        e.bs(0x8B, 0x06);           // mov eax, [esi]
        e.bs(0x83, 0x45, kEsp, 4);  // add dword [ebp + ESP], 4
        e.store(kRegOffset[i.reg], H_EAX);
        break;
    case t_form::lea:
        address(i);
        e.store(kRegOffset[i.reg], H_ESI);
        break;
    case t_form::cwde:
        e.load(H_EAX, kEax);
        opcode(i);
        e.store(kEax, H_EAX);
        break;
    case t_form::cdq:
        e.load(H_EAX, kEax);
        e.b(0x99);
        e.store(kEdx, H_EDX);
        break;
    case t_form::cld:
        e.bs(0x81, 0x65, kEflags);  // and dword [ebp + EFLAGS], ~DF
        e.d(~0x400u);
        break;
    case t_form::std:
        e.bs(0x81, 0x4D, kEflags);  // or dword [ebp + EFLAGS], DF
        e.d(0x400u);
        break;
    case t_form::nop:
        break;
    case t_form::pause:
        e.bs(0xF3, 0x90);
        break;
    case t_form::leave:  // mov esp, ebp; pop ebp
        e.bs(0x8B, 0x75, kRegOffset[5]);  // mov esi, [ebp + EBP]
        translate(4, t_access::read, eip, count);
        e.bs(0x8B, 0x06);                 // mov eax, [esi]
        e.load(H_ECX, kRegOffset[5]);
        e.bs(0x8D, 0x49, 0x04);           // lea ecx, [ecx + 4]
        e.store(kEsp, H_ECX);
        e.store(kRegOffset[5], H_EAX);
        break;
    case t_form::bswap:
        e.load(H_EAX, kRegOffset[i.reg]);
        e.bs(0x0F, 0xC8);
        e.store(kRegOffset[i.reg], H_EAX);
        break;
    case t_form::xchg_acc:
        e.load(H_EAX, kRegOffset[i.reg]);
        e.bs(0x87, 0x45, kEax);  // xchg [ebp + EAX], eax
        e.store(kRegOffset[i.reg], H_EAX);
        break;
    case t_form::rep_compare:
        repeated_compare(i, eip, count);
        return;
    default:
        transfer(i, eip, count);
        return;
    }
    flags_in_host = false;
    // A double shift has stored its own.
    const t_flags_out out =
        flags_dead || i.form == t_form::double_shift ? t_flags_out::none : i.flags_out;
    flags_out(out);
    const bool pushes = i.form == t_form::push_reg || i.form == t_form::push_imm ||
                        i.form == t_form::push_rm || i.form == t_form::push_flags;
    const uint8_t *before_check = e.p;
    const bool string_store = i.form == t_form::string_step && i.access == t_access::write;
    if (pushes || string_store || (memory && i.access == t_access::write))
        check_own_code(pushes ? 4 : i.size, host + i.length, next, count + 1);
    if (next_reads && out == t_flags_out::all && e.p == before_check) {
        // AH and AL still hold what was stored: load them back for the next.
        e.bs(0x04, 0x78);  // add al, 0x78: OF
        e.b(0x9E);         // sahf
        flags_left = true;
    }
}

// The transfers of control, which end the block.
void block_emit::transfer(const t_insn &i, uint32_t eip, uint32_t count)
{
    const uint32_t next = eip + i.length;
    const uint32_t target = next + i.imm;
    switch (i.form) {
    case t_form::jcc: {
        flags_in();
        uint8_t *taken = e.jump(i.op & 0xF);
        exit_to(next, count + 1);
        emitter::patch(taken, e.p);
        exit_to(target, count + 1);
        return;
    }
    case t_form::jmp:
        exit_to(target, count + 1);
        return;
    case t_form::call: {
        push(eip, count, false, next);
        uint8_t *predicted = predict_return(next);
        exit_to(target, count + 1);
        return_link(predicted, next);
        return;
    }
    case t_form::ret:
        stack_address(false);
        translate(4, t_access::read, eip, count);
        e.bs(0x8B, 0x1E);         // mov ebx, [esi]
        e.bs(0x81, 0x45, kEsp);   // add dword [ebp + ESP], 4 + imm16
        e.d(4 + i.imm);
        e.store(kEip, H_EBX);
        // Its prediction goes whichever way it leaves, as the return did.
        spend(count + 1);
        emitter::patch(e.jump(CC_G), l.dispatch_return);
        emitter::patch(e.jump(), l.return_spent);
        return;
    case t_form::rep_movs:
    case t_form::rep_stos:
        repeated_string(i, eip, count);
        return;
    case t_form::jmp_rm:
    case t_form::call_rm: {
        // The target into EBX first: a miss on the stack after it commits nothing.
        if (i.mem) {
            address(i);
            translate(4, t_access::read, eip, count);
            e.bs(0x8B, 0x1E);  // mov ebx, [esi]
        } else {
            e.load(H_EBX, kRegOffset[i.rm]);
        }
        uint8_t *predicted = nullptr;
        if (i.form == t_form::call_rm) {
            push(eip, count, false, next);
            predicted = predict_return(next);
        }
        e.store(kEip, H_EBX);
        exit_dynamic(count + 1);
        return_link(predicted, next);
        return;
    }
    default:
        return;
    }
}

// The block's guest bytes compared with what is there now: a block whose
// code anyone changed (a guest store, another CPU, a device's DMA, the
// core) does not run.
void check_bytes(block_emit &b, const uint8_t *code, unsigned n, uint32_t eip)
{
    emitter &e = b.e;
    for (unsigned at = 0; at < n;) {
        const uint32_t where = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + at));
        const unsigned left = n - at;
        if (left >= 4) {
            uint32_t v;
            memcpy(&v, code + at, 4);
            e.bs(0x81, 0x3D);  // cmp dword [where], v
            e.d(where);
            e.d(v);
            at += 4;
        } else if (left >= 2) {
            e.bs(0x66, 0x81, 0x3D);  // cmp word [where], v
            e.d(where);
            e.imm(code[at] | code[at + 1] << 8, 2);
            at += 2;
        } else {
            e.bs(0x80, 0x3D);  // cmp byte [where], v
            e.d(where);
            e.b(code[at]);
            at += 1;
        }
        b.exit_if(CC_NE, eip, 0, kBlockStale);
    }
}

// Whether an instruction can leave its block or be left to the
// interpreter: all but those on registers alone.
bool may_exit(const t_insn &i)
{
    switch (i.form) {
    case t_form::reg_and_rm: case t_form::rm_digit: case t_form::acc_imm:
    case t_form::double_shift: case t_form::bit_scan:
        return i.mem || i.divides;
    case t_form::mov_reg_imm: case t_form::inc_dec_reg: case t_form::lea: case t_form::cwde:
    case t_form::cdq: case t_form::cld: case t_form::std: case t_form::nop: case t_form::pause:
    case t_form::bswap: case t_form::xchg_acc:
        return false;
    default:
        return true;
    }
}

// Whether the status flags instruction k leaves are overwritten, all of
// them, by a later one before any instruction reads them and before the
// block could be left: then they need not be stored.
bool flags_dead(const t_insn *insns, unsigned n, unsigned k)
{
    if (insns[k].flags_out != t_flags_out::all)
        return false;
    for (unsigned j = k + 1; j < n; j++) {
        const t_insn &x = insns[j];
        if (may_exit(x) || x.flags_in)
            return false;
        if (x.flags_out == t_flags_out::all)
            return true;
        if (x.flags_out != t_flags_out::none)
            return false;
    }
    return false;
}

}  // namespace

// The TLB entry of the first byte's page matches only when the last byte is
// in the same page.
void emit_look_up(emitter &e, int32_t table, bool user, look_up_size size)
{
    e.bs(0x8D, 0x46, (1u << size) - 1);       // lea eax, [esi + size - 1]
    e.bs(0x89, 0xF7);                         // mov edi, esi
    e.bs(0xC1, 0xEF, 12);                     // shr edi, 12
    e.b(0x25);                                // and eax, ~0xFFF
    e.d(0xFFFFF000u);
    e.bs(0x81, 0xE7);                         // and edi, entries - 1
    e.d(kTlbEntries - 1);
    e.bs(0x83, 0xC8, user ? 3 : 1);           // or eax, tag bits
    e.bs(0x3B, 0x84, 0xFD);                   // cmp eax, [ebp + edi * 8 + table]
    e.d(static_cast<uint32_t>(table));
    e.bs(0x75, 7 + 6 + 2 + 2);                // jne: the miss returns ZF clear
    e.bs(0x8B, 0xBC, 0xFD);                   // mov edi, [ebp + edi * 8 + table + 4]
    e.d(static_cast<uint32_t>(table + 4));
    e.bs(0x81, 0xE6);                         // and esi, 0xFFF
    e.d(0xFFF);
    e.bs(0x01, 0xFE);                         // add esi, edi
    e.bs(0x39, 0xC0);                         // cmp eax, eax: ZF, a hit
    e.b(0xC3);                                // ret
}

translated_block translate_block(emitter &e, const block_source &src, const block_layout &l)
{
    t_insn insns[kTranslatorMaxBlock];
    unsigned n = 0, bytes = 0;
    const unsigned in_page = 4096 - (src.eip & 0xFFF);
    bool next_covered = true;
    while (n < kTranslatorMaxBlock && bytes < in_page) {
        if (!translator_decode(src.code + bytes, in_page - bytes, &insns[n])) {
            next_covered = false;
            break;
        }
        bytes += insns[n].length;
        if (t_ends_block(insns[n++]))
            break;
    }
    if (n == 0)
        return {0, nullptr};
    block_emit b(e, l, src, src.code + bytes);
    check_bytes(b, src.code, bytes, src.eip);
    uint32_t eip = src.eip;
    const uint8_t *host = src.code;
    for (unsigned k = 0; k < n; k++) {
        const bool next_reads = k + 1 < n && insns[k + 1].flags_in;
        b.insn(insns[k], eip, host, k, flags_dead(insns, n, k), next_reads);
        eip += insns[k].length;
        host += insns[k].length;
    }
    if (!t_ends_block(insns[n - 1])) {
        if (next_covered)
            b.exit_to(eip, n);
        else
            b.exit(eip, n, kBlockInterpret);
    }
    b.emit_misses();
    b.emit_stubs();
    const uint8_t *retire = e.p;
    b.exit(src.eip, 0, kBlockContinue);
    return {n, retire};
}

void retire_block(uint8_t *code, const uint8_t *retire)
{
    code[0] = 0xE9;  // jmp retire
    emitter::patch(code + 1, retire);
}

}  // namespace platform::cpu
