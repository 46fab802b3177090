/*
 * Turns instruction bytes into a kind, a length and resolved operands, without executing anything.
 * One cursor passes through the prefix loop, the opcode switch and the ModRM code, and its final
 * count is the instruction's length. Memory operands become linear addresses at once, from the
 * register values and segment bases in the caller's context. Helpers may fill in part of the
 * result before they fail, so the entry point clears it on every failure.
 */
#include "platform/cpu/decode.h"

namespace platform::cpu {
namespace {

constexpr unsigned kMaxLength = 15;

struct cursor {
    const uint8_t *p;
    unsigned n = 0;
    bool next(uint8_t *b)
    {
        // Checked before the read, so a long run of prefixes fails without touching a sixteenth
        // byte.
        if (n >= kMaxLength)
            return false;
        *b = p[n++];
        return true;
    }
    bool next32(uint32_t *v)
    {
        uint32_t r = 0;
        for (int i = 0; i < 4; i++) {
            uint8_t b;
            if (!next(&b))
                return false;
            // Little-endian: bytes 44 33 22 11 give 0x11223344.
            r |= uint32_t(b) << (8 * i);
        }
        *v = r;
        return true;
    }
};

struct prefixes {
    bool opsize = false, addrsize = false, rep = false, repne = false, lock = false;
    // -1 means no override; 0 would not do, since it is SEG_ES.
    int seg = -1;
    bool any_mandatory() const { return opsize || rep || repne; }
};

// The prefixes before an opcode, and the opcode byte after them; false when
// the instruction runs past its longest length.
bool read_prefixes(cursor &c, prefixes *pf, uint8_t *opcode)
{
    // Prefixes may come in any order and repeat. The last segment override wins, while the flags
    // add up, so F2 and F3 can both be set.
    for (;;) {
        uint8_t b;
        if (!c.next(&b))
            return false;
        switch (b) {
        case 0x66: pf->opsize = true; continue;
        case 0x67: pf->addrsize = true; continue;
        case 0xF2: pf->repne = true; continue;
        case 0xF3: pf->rep = true; continue;
        case 0xF0: pf->lock = true; continue;
        case 0x26: pf->seg = SEG_ES; continue;
        case 0x2E: pf->seg = SEG_CS; continue;
        case 0x36: pf->seg = SEG_SS; continue;
        case 0x3E: pf->seg = SEG_DS; continue;
        case 0x64: pf->seg = SEG_FS; continue;
        case 0x65: pf->seg = SEG_GS; continue;
        default:
            *opcode = b;
            return true;
        }
    }
}

// ModRM (and SIB, displacement) with 32-bit addressing.
bool modrm(cursor &c, const insn_context &ctx, const prefixes &pf, bool reg_only,
           decoded_insn *out)
{
    uint8_t m;
    if (!c.next(&m))
        return false;
    unsigned mod = m >> 6, reg = (m >> 3) & 7, rm = m & 7;
    out->reg = static_cast<uint8_t>(reg);
    // No SIB or displacement is consumed here. In 0F 22 1F, mod is 0, yet rm 7 names EDI and the
    // length stays 3.
    if (mod == 3 || reg_only) {
        // MOV CR/DR take a register whatever the mod field says.
        out->rm_is_reg = true;
        out->rm_reg = static_cast<uint8_t>(rm);
        return true;
    }
    uint32_t addr = 0;
    int seg = SEG_DS;
    if (rm == 4) {
        uint8_t sib;
        if (!c.next(&sib))
            return false;
        unsigned scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
        // Index 4 means no index register, so ESP is never scaled.
        if (index != 4)
            addr += ctx.gpr[index] << scale;
        // This form has a 32-bit displacement in place of a base, and the segment stays DS. With
        // ECX 0x2000, the bytes 3C 8D 00 01 00 00 give 0x2000 * 4 + 0x100 = 0x8100.
        if (base == 5 && mod == 0) {
            uint32_t d;
            if (!c.next32(&d))
                return false;
            addr += d;
        } else {
            addr += ctx.gpr[base];
            if (base == ESP || base == EBP)
                seg = SEG_SS;
        }
    } else if (rm == 5 && mod == 0) {
        uint32_t d;
        if (!c.next32(&d))
            return false;
        addr = d;
    } else {
        addr = ctx.gpr[rm];
        // An rm of ESP went down the SIB path, so EBP is the only base left that defaults to SS.
        if (rm == EBP)
            seg = SEG_SS;
    }
    if (mod == 1) {
        uint8_t d;
        if (!c.next(&d))
            return false;
        // Sign-extended: with ESP 0x5000, a displacement byte of FC gives 0x4FFC.
        addr += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(d)));
    } else if (mod == 2) {
        uint32_t d;
        if (!c.next32(&d))
            return false;
        addr += d;
    }
    // An explicit override replaces the DS or SS default, so this must follow the address forms
    // above.
    if (pf.seg >= 0)
        seg = pf.seg;
    out->rm_is_reg = false;
    out->rm_addr = addr + ctx.seg_base[seg];
    return true;
}

// 0F 01 group: VMCALL/VMLAUNCH/VMRESUME/VMXOFF by the whole ModRM, INVLPG /7.
bool group7(cursor &c, const insn_context &ctx, const prefixes &pf, decoded_insn *out)
{
    uint8_t m;
    if (!c.next(&m))
        return false;
    // These have mod 3, so they must be matched before the test below, which turns away every
    // register form.
    switch (m) {
    case 0xC1: out->kind = insn::vmcall; return !pf.any_mandatory();
    case 0xC2: out->kind = insn::vmlaunch; return !pf.any_mandatory();
    case 0xC3: out->kind = insn::vmresume; return !pf.any_mandatory();
    case 0xC4: out->kind = insn::vmxoff; return !pf.any_mandatory();
    default: break;
    }
    if ((m >> 6) == 3 || ((m >> 3) & 7) != 7)
        return false;
    // Without the step back, the general path would take the next byte as ModRM and the length
    // would be one too long.
    c.n--;  // the ModRM again, through the general path
    out->kind = insn::invlpg;
    return modrm(c, ctx, pf, false, out);
}

// 0F C7 /6 and /7 with a memory operand: the VMCS pointer instructions.
bool group9(cursor &c, const insn_context &ctx, const prefixes &pf, decoded_insn *out)
{
    // The register forms are other instructions, such as RDRAND.
    if (!modrm(c, ctx, pf, false, out) || out->rm_is_reg)
        return false;
    int mandatory = pf.opsize + pf.rep + pf.repne;
    if (mandatory > 1)
        return false;
    if (out->reg == 6) {
        // The prefix selects the instruction: 66 VMCLEAR, F3 VMXON, none VMPTRLD. F2 leaves the
        // kind at none, which the final test rejects.
        out->kind = pf.opsize ? insn::vmclear : pf.rep ? insn::vmxon : pf.repne ? insn::none
                                                                                  : insn::vmptrld;
    } else if (out->reg == 7 && mandatory == 0) {
        out->kind = insn::vmptrst;
    }
    return out->kind != insn::none;
}

bool two_byte(cursor &c, const insn_context &ctx, const prefixes &pf, decoded_insn *out)
{
    uint8_t op;
    if (!c.next(&op))
        return false;
    switch (op) {
    case 0x01: return group7(c, ctx, pf, out);
    case 0x06: out->kind = insn::clts; return true;
    case 0x08: out->kind = insn::invd; return true;
    case 0x09: out->kind = insn::wbinvd; return true;
    case 0x30: out->kind = insn::wrmsr; return true;
    case 0x32: out->kind = insn::rdmsr; return true;
    case 0x20: out->kind = insn::mov_from_cr; return modrm(c, ctx, pf, true, out);
    case 0x21: out->kind = insn::mov_from_dr; return modrm(c, ctx, pf, true, out);
    case 0x22: out->kind = insn::mov_to_cr; return modrm(c, ctx, pf, true, out);
    case 0x23: out->kind = insn::mov_to_dr; return modrm(c, ctx, pf, true, out);
    case 0x78:
        out->kind = insn::vmread;
        return !pf.any_mandatory() && modrm(c, ctx, pf, false, out);
    case 0x79:
        out->kind = insn::vmwrite;
        return !pf.any_mandatory() && modrm(c, ctx, pf, false, out);
    case 0xC7: return group9(c, ctx, pf, out);
    case 0x38: {
        uint8_t op3;
        // The 66 prefix is part of these opcodes, so it is required here, whereas VMREAD and
        // VMWRITE refuse it.
        if (!c.next(&op3) || (op3 != 0x80 && op3 != 0x81) || !pf.opsize || pf.rep || pf.repne)
            return false;
        out->kind = op3 == 0x80 ? insn::invept : insn::invvpid;
        return modrm(c, ctx, pf, false, out) && !out->rm_is_reg;
    }
    default:
        return false;
    }
}

}  // namespace

bool decode_insn(const uint8_t *code, const insn_context &ctx, decoded_insn *out)
{
    *out = decoded_insn{};
    cursor c{code};
    prefixes pf;
    uint8_t b;
    if (!read_prefixes(c, &pf, &b))
        return false;
    // The core uses 32-bit addressing only, and none of these takes LOCK.
    bool ok = false;
    if (!pf.addrsize && !pf.lock) {
        if (b == 0xFA) {
            out->kind = insn::cli;
            ok = true;
        } else if (b == 0xFB) {
            out->kind = insn::sti;
            ok = true;
        } else if (b == 0x0F) {
            ok = two_byte(c, ctx, pf, out);
        }
    }
    // A helper may have set the kind before refusing, as 66 0F 78 does with vmread, so the whole
    // result is reset.
    if (!ok) {
        *out = decoded_insn{};
        return false;
    }
    // Counts prefixes, opcode, ModRM, SIB and displacement; the cursor's limit of 15 keeps it
    // within a byte.
    out->length = static_cast<uint8_t>(c.n);
    return true;
}

}  // namespace platform::cpu
