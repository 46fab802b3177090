// Audits of shadow tables against the guest tables they stand for, and of
// the shadows a guest walk used.
#include "core/lib.h"
#include "core/mm/shadow_audit.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"

namespace vyr {

namespace {

// Compares shadow tables, entry by entry, with the guest tables they were built from, and stops
// with a full report on the first difference. A present shadow entry must point where the guest
// entry leads now, through the p2m for an l1 and through the shadow hash for an l2, and its flags
// must pass sh_audit_flags. The templates take the guest's paging depth, and thin wrappers give
// each depth a plain function. sh_audit_gw ties them together by auditing the shadows of the
// tables one guest walk went through; it needs the shadow lock, so that neither hash nor tables
// move underneath.
template <unsigned int GL>
[[noreturn]] void audit_fail(vcpu *v, int level, unsigned int index, unsigned long gmfn, unsigned long smfn,
                             u64 ge, u64 se, const char *why)
{
    printk("Shadow %u-on-%u audit failed at level %i, index %i\n", GL, 3u, level, index);
    printk("gmfn=%lx smfn=%lx gl%ie=%llx sl%ie=%llx\n%s\n", gmfn, smfn, level,
           static_cast<unsigned long long>(ge), level, static_cast<unsigned long long>(se), why);
    (void)v;
    BUG();
}

// Flags of a shadow entry in the flag word's form (NX in bit 31).
u32 sflags_of(u64 se)
{
    // Bits 0 to 11 are kept and bit 63 is folded down, so 0x8000000012345067 gives 0x067 plus the
    // NX flag.
    return static_cast<u32>(se & 0xfff) | (se >> 63 ? _PAGE_NX_BIT : 0);
}

template <unsigned int GL>
void audit_l1(vcpu *v, mfn_t smfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    char buf[96];
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    mfn_t gmfn = _mfn(sp->backpointer);
    if (mfn_is_out_of_sync(gmfn))
        return;  // the guest may be writing it: nothing to compare
    auto *gp = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gmfn)));
    for (unsigned int i = 0; i < pt::L1_ENTRIES; i++) {
        // Shadow entries are 8 bytes, 512 to a page, so a 1024-entry guest table needs more than
        // one shadow page. Guest entry 700 is found in page 1, slot 188.
        u64 se = static_cast<u64 *>(sh_map(sh_chunk_page(mfn_x(smfn), i >> 9)))[i & 511];
        if (!(se & _PAGE_PRESENT))
            continue;
        gpte_t ge = read_pte(gp + i);
        // Magic entries have the present bit set but hold no real translation, so both kinds must
        // be handled before the frame comparison. This kind records that the guest entry was not
        // present.
        if (sh_l1e_is_gnp(se)) {
            if (pt::flags_of(ge) & _PAGE_PRESENT)
                audit_fail<GL>(v, 1, i, mfn_x(gmfn), mfn_x(smfn), ge, se, "Error: shadow is GNP magic but guest is present");
            continue;
        }
        // An MMIO entry carries the guest frame number itself, so it is compared without going
        // through the p2m.
        if (sh_l1e_is_mmio(se)) {
            if (sh_l1e_mmio_get_gfn(se) != pt::gfn_of(ge)) {
                snprintf(buf, sizeof(buf), "Error: shadow MMIO gfn is %05lx but guest gfn is %05lx",
                         sh_l1e_mmio_get_gfn(se), pt::gfn_of(ge));
                audit_fail<GL>(v, 1, i, mfn_x(gmfn), mfn_x(smfn), ge, se, buf);
            }
            continue;
        }
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(v->domain, pt::gfn_of(ge), &t);
        // The p2m is asked afresh, so a shadow left behind after a p2m change is caught as well as
        // one built wrongly.
        if (mfn_x(m) != l1e_get_pfn(se)) {
            snprintf(buf, sizeof(buf), "Error: bad translation: gfn %05lx --> %05lx != mfn %05lx", pt::gfn_of(ge),
                     mfn_x(m), l1e_get_pfn(se));
            audit_fail<GL>(v, 1, i, mfn_x(gmfn), mfn_x(smfn), ge, se, buf);
        }
        if (const char *e = sh_audit_flags(v, 1, pt::flags_of(ge), sflags_of(se)))
            audit_fail<GL>(v, 1, i, mfn_x(gmfn), mfn_x(smfn), ge, se, e);
    }
}

// These shadows stand for a guest superpage, so there is no guest l1 table to compare with. Only
// the flags can be checked, and the report shows the guest entry as 0 and the backpointer in place
// of a table frame.
void audit_fl1(vcpu *v, mfn_t smfn, unsigned int gl)
{
    constexpr u32 allowed = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PAT |
                            _PAGE_PCD | _PAGE_PWT | _PAGE_NX_BIT;
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    for (unsigned int k = 0; k < (1u << shadow_order(sp->type)); k++) {
        auto *e = static_cast<u64 *>(sh_map(sh_chunk_page(mfn_x(smfn), k)));
        for (unsigned int i = 0; i < 512; i++)
            if ((e[i] & _PAGE_PRESENT) && !sh_l1e_is_magic(e[i]) && (sflags_of(e[i]) & ~allowed)) {
                // For 2-level guests the index counts across the whole chunk: page 1, slot 5 is
                // reported as 517.
                if (gl == 2)
                    audit_fail<2>(v, 1, k * 512 + i, sp->backpointer, mfn_x(smfn), 0, e[i], "Error: fl1e has bad flags");
                audit_fail<3>(v, 1, i, sp->backpointer, mfn_x(smfn), 0, e[i], "Error: fl1e has bad flags");
            }
    }
}

template <unsigned int GL>
void audit_l2(vcpu *v, mfn_t smfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    char buf[112];
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    mfn_t gmfn = _mfn(sp->backpointer);
    auto *gp = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gmfn)));
    unsigned int entries = GL == 2 ? 1024 : 512;
    for (unsigned int i = 0; i < entries; i++) {
        // The 2-level build shadows guest entry i by the pair at 2 * (i & 255).
        unsigned int page = GL == 2 ? i >> 8 : 0, idx = GL == 2 ? 2 * (i & 255) : i;
        // A 2-level guest entry covers 4MB and a shadow entry 2MB, hence the pairs, 256 to a page.
        // Guest entry 700 is read from page 2 (700 >> 8), slot 376 (2 * 188).
        u64 se = static_cast<u64 *>(sh_map(sh_chunk_page(mfn_x(smfn), page)))[idx];
        if (!(se & _PAGE_PRESENT))
            continue;
        gpte_t ge = read_pte(gp + i);
        // A superpage entry names no guest l1 table. Its shadow is filed in the hash by guest
        // frame number, whereas an ordinary l1 shadow is found by the machine frame of the guest's
        // table.
        bool large = guest_supports_superpages<GL>(v) && (pt::flags_of(ge) & _PAGE_PSE);
        unsigned long gfn = pt::gfn_of(ge);
        mfn_t want;
        mfn_t gl1 = INVALID_MFN;
        if (large) {
            want = shadow_hash_lookup(v, gfn, pt::SHT_FL1);
        } else {
            p2m_type_t t;
            gl1 = gfn_to_mfn(v->domain, gfn, &t);
            // The frame is checked before its shadow status is looked up. If the frame is invalid
            // or has no shadow, want is INVALID_MFN and the present entry is reported as a bad
            // translation.
            want = mfn_valid(mfn_x(gl1)) ? get_shadow_status(v, gl1, pt::SHT_L1) : INVALID_MFN;
        }
        if (mfn_x(want) != l1e_get_pfn(se)) {
            snprintf(buf, sizeof(buf), "Error: bad translation: gfn %05lx (--> %05lx) --> %05lx != mfn %05lx", gfn,
                     mfn_x(gl1), mfn_x(want), l1e_get_pfn(se));
            audit_fail<GL>(v, 2, i, mfn_x(gmfn), mfn_x(smfn), ge, se, buf);
        }
        if (const char *e = sh_audit_flags(v, 2, pt::flags_of(ge), sflags_of(se)))
            audit_fail<GL>(v, 2, i, mfn_x(gmfn), mfn_x(smfn), ge, se, e);
    }
}

}  // namespace

void sh_audit_l1_table__guest_2(vcpu *v, mfn_t smfn)
{
    audit_l1<2>(v, smfn);
}
void sh_audit_l1_table__guest_3(vcpu *v, mfn_t smfn)
{
    audit_l1<3>(v, smfn);
}
void sh_audit_fl1_table__guest_2(vcpu *v, mfn_t smfn)
{
    audit_fl1(v, smfn, 2);
}
void sh_audit_fl1_table__guest_3(vcpu *v, mfn_t smfn)
{
    audit_fl1(v, smfn, 3);
}
void sh_audit_l2_table__guest_2(vcpu *v, mfn_t smfn)
{
    audit_l2<2>(v, smfn);
}
void sh_audit_l2_table__guest_3(vcpu *v, mfn_t smfn)
{
    audit_l2<3>(v, smfn);
}

// Audits the l2 shadows first, then the l1 or superpage shadow below. The enable test comes before
// the lock assertion, so the lock is only demanded while audits are on.
template <unsigned int GL>
void sh_audit_gw(vcpu *v, walk_t<GL> *gw)
{
    using pt = guest_pt<GL>;
    if (!shadow_audit_enable)
        return;
    ASSERT(shadow_locked_by_me(v->domain));
    auto audit_l2_of = [&](mfn_t gmfn, unsigned int t) {
        mfn_t s = get_shadow_status(v, gmfn, t);
        // A guest table without a shadow of this type is normal and is skipped.
        if (s != INVALID_MFN)
            GL == 2 ? sh_audit_l2_table__guest_2(v, s) : sh_audit_l2_table__guest_3(v, s);
    };
    if (mfn_valid(mfn_x(gw->l2mfn))) {
        if (GL == 2) {
            audit_l2_of(gw->l2mfn, SHT_l2_32);
        } else {
            // One PAE guest l2 page can be shadowed under either type, so both are tried.
            audit_l2_of(gw->l2mfn, SHT_l2_pae);
            audit_l2_of(gw->l2mfn, SHT_l2h_pae);
        }
    }
    mfn_t s;
    // INVALID_MFN means that the walk found no guest l1 table, as with a superpage, and the shadow
    // is looked up by the l2 entry's frame number instead. Any other frame that fails mfn_valid is
    // skipped without trying that lookup.
    if (gw->l1mfn != INVALID_MFN) {
        if (mfn_valid(mfn_x(gw->l1mfn)) && (s = get_shadow_status(v, gw->l1mfn, pt::SHT_L1)) != INVALID_MFN)
            GL == 2 ? sh_audit_l1_table__guest_2(v, s) : sh_audit_l1_table__guest_3(v, s);
    } else if ((s = shadow_hash_lookup(v, pt::gfn_of(gw->l2e), pt::SHT_FL1)) != INVALID_MFN) {
        GL == 2 ? sh_audit_fl1_table__guest_2(v, s) : sh_audit_fl1_table__guest_3(v, s);
    }
}
// The template body is visible only in this source file, so both depths are instantiated here for
// callers elsewhere.
template void sh_audit_gw<2>(vcpu *, walk_t<2> *);
template void sh_audit_gw<3>(vcpu *, walk_t<3> *);

}  // namespace vyr
