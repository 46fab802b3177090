// Translated blocks run one after another while the processor is in the
// state they are made for: flat 32-bit code, stack and data segments, and
// nothing that needs a look at every instruction boundary (a single step,
// RF, a shadow, virtual-8086 mode). No block changes that state, nor the
// interrupt flag or the blocking the windows look at, so whatever the run
// loop found at the start holds until the blocks stop.
#include "platform/cpu/translator.h"

#include <stdlib.h>
#include <string.h>

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/translator_blocks.h"
#include "platform/cpu/translator_cache.h"

namespace platform::cpu {
namespace {

int g_switch = -1;  // -1: not yet read from the environment

bool flat_code(const vyr::segment_register &cs)
{
    return cs.base == 0 && cs.limit == 0xFFFFFFFFu;
}

bool translatable_state(const guest_cpu &g)
{
    constexpr unsigned kDataSegments =
        1u << vyr::x86_seg_ss | 1u << vyr::x86_seg_ds | 1u << vyr::x86_seg_es;
    const uint32_t careful = g.regs.eflags & (vyr::EF_TF | vyr::EF_RF | vyr::EF_VM);
    return !careful && !(g.interruptibility & (kBlockSti | kBlockMovSs)) && !g.pending_dbg &&
           g.facts.addr_size == 32 && g.facts.sp_size == 32 &&
           (g.facts.flat_read & kDataSegments) == kDataSegments &&
           (g.facts.flat_write & kDataSegments) == kDataSegments &&
           flat_code(g.seg[vyr::x86_seg_cs]);
}

// The host page of the code at eip, the fetch filling the TLB on a miss
// (as after a VM entry or a paging change that flushed it); null where the
// fetch faults, which the interpreter raises again, precisely.
const uint8_t *code_page(guest_cpu &g, uint32_t eip, bool user)
{
    if (const uint8_t *page = g.tlb.lookup(eip, ACC_FETCH, user))
        return page;
    uint8_t *h;
    if (guest_translate_miss(g, eip, ACC_FETCH, user, &h) != 0) {
        g.pending.valid = false;
        return nullptr;
    }
    return h - (eip & 0xFFF);
}

}  // namespace

bool translator_on()
{
    if (g_switch < 0) {
        const char *env = getenv("ZALT_TRANSLATOR");
        g_switch = !(env && strcmp(env, "off") == 0);
    }
    return g_switch;
}

void set_translator(bool on)
{
    g_switch = on;
}

uint64_t translator_insns(unsigned cpu)
{
    translation_cache *c = translation_cache::of(cpu);
    return c ? c->insns : 0;
}

unsigned translator_restarts(unsigned cpu)
{
    translation_cache *c = translation_cache::of(cpu);
    return c ? c->restarts() : 0;
}

unsigned translator_unpredicted_returns(unsigned cpu)
{
    translation_cache *c = translation_cache::of(cpu);
    return c ? c->unpredicted : 0;
}

unsigned translator_run(guest_cpu &g, unsigned budget, bool *interpret)
{
    *interpret = false;
    if (!translatable_state(g))
        return 0;
    translation_cache *cache = translation_cache::of(g.cpu);
    if (!cache)
        return 0;
    const bool user = g.facts.user;
    g.block_budget = static_cast<int32_t>(budget);
    while (g.block_budget > 0) {
        const uint32_t eip = g.regs.eip;
        // Code runs only from a page whose fetch the guest's tables allow.
        const uint8_t *page = code_page(g, eip, user);
        if (!page)
            break;
        const uint8_t *host = page + (eip & 0xFFF);
        const block_entry &b = cache->block(host, eip, user);
        if (!b.code) {
            *interpret = true;
            break;
        }
        const uint64_t r = cache->run(&g.regs, b.code);
        const auto status = static_cast<block_status>(r);
        if (status == kBlockInterpret) {
            *interpret = true;
            break;
        }
        // A stale block, or one that asks for a link, may be one the first
        // went on to: EIP is its own (stale) or in its page (link), a page
        // the TLB holds, since blocks are entered only from pages it allows.
        if (status != kBlockStale && status != kBlockLink)
            continue;
        const uint32_t now = g.regs.eip;
        const uint8_t *now_page = g.tlb.lookup(now, ACC_FETCH, user);
        if (!now_page)
            continue;
        if (status == kBlockStale)
            cache->drop(now_page + (now & 0xFFF));
        else if (status == kBlockLink)
            cache->link(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r >> 32)),
                        now_page + (now & 0xFFF), now, user);
    }
    const unsigned done = budget - static_cast<unsigned>(g.block_budget);
    cache->insns += done;
    return done;
}

}  // namespace platform::cpu
