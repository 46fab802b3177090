// Audits of the shadow hash, the out-of-sync slots and shadow entry flags.
#include "core/mm/shadow_audit.h"

#include "core/keyhandler.h"

namespace vyr {

// Checks run at chosen points to catch damage to the shadow hash and the out-of-sync records
// early. The debug key flips one global flag, and the two structure audits return at once while it
// is zero. When it is set they walk a hash chain or the slots of the domain's virtual CPUs and
// stop the machine on the first broken rule. The entry-flag check differs: it does not test the
// flag and only returns a message, leaving its caller to report it.
int shadow_audit_enable;

void shadow_audit_key(unsigned char)
{
    shadow_audit_enable = !shadow_audit_enable;
    printk("%s shadow_audit_enable=%d\n", __func__, shadow_audit_enable);
}

void shadow_audit_key_init()
{
    register_keyhandler('O', shadow_audit_key, "toggle shadow audits");
}

void sh_hash_audit_bucket(domain *d, unsigned int bucket)
{
    if (!shadow_audit_enable)
        return;
    shadow_page_info *head = d->arch.paging.shadow.hash_table[bucket];
    // next_shadow holds a frame number rather than a pointer, and frame 0 ends the chain.
    for (shadow_page_info *sp = head; sp; sp = sp->next_shadow ? mfn_to_shadow_page(sp->next_shadow) : nullptr) {
        BUG_ON(sp->mbz != 0);
        BUG_ON(sp->type < SHT_l1_32 || sp->type > SHT_l4_64);
        // An entry filed under the wrong bucket would never be found by a lookup, so the hash is
        // recomputed from the entry's own key.
        BUG_ON(sh_hash(sp->backpointer, sp->type) != bucket);
        // Walks on from this entry to catch a chain that leads back to it, which would make
        // lookups loop forever.
        for (shadow_page_info *x = sp->next_shadow ? mfn_to_shadow_page(sp->next_shadow) : nullptr; x;
             x = x->next_shadow ? mfn_to_shadow_page(x->next_shadow) : nullptr)
            BUG_ON(x == sp);
        // For these types the backpointer does not name a guest table, so there are no frame flags
        // to compare.
        if ((SHF_no_guest_frame >> sp->type) & 1)
            continue;
        page_info *gpg = mfn_to_page(sp->backpointer);
        BUG_ON(!(gpg->shadow_flags & (1u << sp->type)));
        unsigned long ti = gpg->u.inuse.type_info;
        // A shadowed guest table must not be mapped writable, or the guest could change it
        // unnoticed. Only a live writable count matters; a writable type with count zero passes.
        if ((ti & PGT_type_mask) != PGT_writable_page || (ti & PGT_count_mask) == 0)
            continue;
        bool l1 = sp->type == SHT_l1_32 || sp->type == SHT_l1_pae || sp->type == SHT_l1_64;
        // Out-of-sync l1 tables are the exception, since the guest is allowed to write them
        // directly.
        if (l1 && (gpg->shadow_flags & SHF_out_of_sync_bit))
            continue;
        if (l1)
            printk("sh error: %s(): MFN %#lx shadowed (by %#05lx) and not OOS but has typecount %#lx\n",
                   __func__, static_cast<unsigned long>(sp->backpointer), shadow_page_to_mfn(sp), ti);
        else
            printk("sh error: %s(): MFN %#lx shadowed (by %#05lx) but has typecount %#lx\n", __func__,
                   static_cast<unsigned long>(sp->backpointer), shadow_page_to_mfn(sp), ti);
        BUG();
    }
}

void oos_audit_hash_is_present(domain *d, mfn_t gmfn)
{
    if (!shadow_audit_enable)
        return;
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    if (!(pg->count_info & PGC_page_table) || !(pg->shadow_flags & SHF_out_of_sync_bit))
        return;
    // The flag on the frame is shared by the whole domain, so the slot may belong to a virtual CPU
    // other than the one being served.
    for_each_vcpu(d, v)
        for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++)
            if (v->arch.paging.shadow.oos[i] == gmfn)
                return;
    printk("sh error: %s(): gmfn %lx marked OOS but not in hash table\n", __func__, mfn_x(gmfn));
    BUG();
}

const char *sh_audit_flags(vcpu *v, int level, u32 gflags, u32 sflags)
{
    if ((sflags & _PAGE_PRESENT) && !(gflags & _PAGE_PRESENT))
        return "shadow is present but guest is not present";
    if ((sflags & _PAGE_GLOBAL) && !is_hvm_vcpu(v))
        return "global bit set in PV shadow";
    if (level == 2 && (sflags & _PAGE_PSE))
        return "PS bit set in shadow";
    // PAE top-level entries have no accessed, write, user or NX bits, so the remaining rules
    // cannot apply.
    if (level == 3)
        return nullptr;
    if ((sflags & _PAGE_PRESENT) && !(gflags & _PAGE_ACCESSED))
        return "accessed bit not propagated";
    // Only a leaf entry has a dirty bit. With guest flags 0x27 (present, write, user, accessed) a
    // level 1 shadow of 0x27 fails here, while 0x25 passes: the write must fault first so that
    // dirty can be set.
    if ((level == 1 || (level == 2 && (gflags & _PAGE_PSE))) && (sflags & _PAGE_RW) &&
        !(gflags & _PAGE_DIRTY))
        return "dirty bit not propagated";
    if ((sflags & _PAGE_USER) != (gflags & _PAGE_USER))
        return "user/supervisor bit does not match";
    if ((sflags & _PAGE_NX_BIT) != (gflags & _PAGE_NX_BIT))
        return "NX bit does not match";
    if ((sflags & _PAGE_RW) && !(gflags & _PAGE_RW))
        return "shadow grants write access but guest does not";
    return nullptr;
}

}  // namespace vyr
