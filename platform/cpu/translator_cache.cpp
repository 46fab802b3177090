#include "platform/cpu/translator_cache.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/translator_blocks.h"
#include "platform/cpu/translator_memory.h"

namespace platform::cpu {
namespace {

translation_cache *g_caches[kMaxHostCpus];
bool g_refused;

// Offsets of a guest_cpu's fields from its frame, which blocks run on.
guest_cpu g_probe;

int32_t from_frame(const void *field)
{
    return static_cast<int32_t>(static_cast<const uint8_t *>(field) -
                                reinterpret_cast<const uint8_t *>(&g_probe.regs));
}

uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// EIP in EBX: its host address into ESI, through the TLB's fetch entry,
// and the tag of the privilege into ECX. Returns the rel32 of the jump
// taken when the entry does not match. EDX stays as it was.
uint8_t *emit_host_address(emitter &e)
{
    const uint32_t fetch = static_cast<uint32_t>(from_frame(g_probe.tlb.e[ACC_FETCH]));
    const uint32_t user = static_cast<uint32_t>(from_frame(&g_probe.facts.user));
    e.bs(0x0F, 0xB6, 0x8D);  // movzx ecx, byte [ebp + user]
    e.d(user);
    e.bs(0x8D, 0x4C, 0x09, 0x01);  // lea ecx, [ecx + ecx + 1]: the tag bits
    e.bs(0x89, 0xDE);        // mov esi, ebx
    e.bs(0x89, 0xDF);        // mov edi, ebx
    e.bs(0xC1, 0xEF, 12);    // shr edi, 12
    e.bs(0x81, 0xE7);        // and edi, entries - 1
    e.d(kTlbEntries - 1);
    e.bs(0x89, 0xD8);        // mov eax, ebx
    e.b(0x25);               // and eax, ~0xFFF
    e.d(0xFFFFF000u);
    e.bs(0x09, 0xC8);        // or eax, ecx
    e.bs(0x3B, 0x84, 0xFD);  // cmp eax, [ebp + edi * 8 + fetch]
    e.d(fetch);
    uint8_t *miss = e.jump(CC_NE);
    e.bs(0x8B, 0xBC, 0xFD);  // mov edi, [ebp + edi * 8 + fetch + 4]
    e.d(fetch + 4);
    e.bs(0x81, 0xE6);        // and esi, 0xFFF
    e.d(0xFFF);
    e.bs(0x01, 0xFE);        // add esi, edi: the host address
    return miss;
}

// The head of an uncovered instruction: as much of its 15 bytes as its page has.
unsigned head_length(uint32_t eip)
{
    const unsigned in_page = 4096 - (eip & 0xFFF);
    return in_page < 15 ? in_page : 15;
}

uint32_t tag_of(bool user) { return user ? 3 : 1; }

// The code buffer, on huge pages where the host gives them: the kernel's
// paths are cold code spread over megabytes of blocks, and each 4 KB page
// of it would cost its own TLB miss.
void *map_code_buffer(size_t bytes)
{
    constexpr size_t kHugePage = 2u << 20;
    const size_t span = bytes + kHugePage;
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        return p;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start)
        munmap(p, aligned - start);
    if (const size_t tail = start + span - (aligned + bytes))
        munmap(reinterpret_cast<void *>(aligned + bytes), tail);
    void *buffer = reinterpret_cast<void *>(aligned);
    (void)madvise(buffer, bytes, MADV_HUGEPAGE);
    return buffer;
}

}  // namespace

translation_cache *translation_cache::of(unsigned cpu)
{
    translation_cache *&c = g_caches[cpu % kMaxHostCpus];
    if (c || g_refused)
        return c;
    void *p = map_code_buffer(kBufferBytes);
    if (p == MAP_FAILED) {
        fprintf(stderr, "zalt: the host refuses executable memory: guest code runs interpreted\n");
        g_refused = true;
        return nullptr;
    }
    c = new translation_cache(static_cast<uint8_t *>(p));
    return c;
}

// The way in saves the registers the caller keeps, points EBP at the frame
// and jumps to the block; the way out restores them and returns EDX:EAX.
translation_cache::translation_cache(uint8_t *buffer) : buffer_(buffer)
{
    emitter e{buffer};
    enter_ = e.p;
    e.bs(0x55, 0x53, 0x56, 0x57);        // push ebp, ebx, esi, edi
    e.bs(0x8B, 0x6C, 0x24, 0x14);        // mov ebp, [esp + 20]: the frame
    e.bs(0xFF, 0x64, 0x24, 0x18);        // jmp [esp + 24]: the code
    exit_ = e.p;
    e.bs(0x5F, 0x5E, 0x5B, 0x5D, 0xC3);  // pop edi, esi, ebx, ebp; ret
    blocks_start_ = e.p;
    emit_dispatch();
    emit_look_ups();
    reset();
}

// From a block's end to the next block, EIP in EBX (and in the frame), the
// budget spent and some left: through the TLB's fetch entry and the table,
// as the dispatcher goes; else to the dispatcher.
void translation_cache::emit_dispatch()
{
    const auto table = address_of(table_);
    emitter e{blocks_start_};
    dispatch_ = e.p;
    uint8_t *out[2];
    out[0] = emit_host_address(e);
    const uint8_t *look_up = e.p;
    e.bs(0x89, 0xF0);        // mov eax, esi
    e.bs(0xC1, 0xE8, 13);    // shr eax, 13
    e.bs(0x31, 0xF0);        // xor eax, esi
    e.b(0x25);               // and eax, kSets - 1
    e.d(kSets - 1);
    e.bs(0xC1, 0xE0, 6);     // shl eax, 6: the set (kWays entries of 16 bytes)
    static_assert(kWays * sizeof(block_entry) == 1u << 6);
    e.b(0x05);               // add eax, table
    e.d(table);
    e.b(0xBF);               // mov edi, kWays
    e.d(kWays);
    uint8_t *way = e.p;
    e.bs(0x3B, 0x30);        // cmp esi, [eax]
    uint8_t *next[3];
    next[0] = e.jump(CC_NE);
    e.bs(0x3B, 0x58, 4);     // cmp ebx, [eax + 4]
    next[1] = e.jump(CC_NE);
    e.bs(0x3B, 0x48, 12);    // cmp ecx, [eax + 12]
    next[2] = e.jump(CC_NE);
    e.bs(0x8B, 0x40, 8);     // mov eax, [eax + 8]
    e.bs(0x85, 0xC0);        // test eax, eax
    out[1] = e.jump(CC_E);
    e.bs(0xFF, 0xE0);        // jmp eax
    for (uint8_t *n : next)
        emitter::patch(n, e.p);
    e.bs(0x83, 0xC0, 16);    // add eax, 16: the next of the set
    e.b(0x4F);               // dec edi
    emitter::patch(e.jump(CC_NE), way);
    const uint8_t *to_run_loop = e.p;
    for (unsigned k = 0; k < 2; k++)
        emitter::patch(out[k], e.p);
    e.b(0xB8);               // mov eax, kBlockContinue
    e.d(kBlockContinue);
    emitter::patch(e.jump(), exit_);
    emit_dispatch_return(e, look_up, to_run_loop);
    blocks_start_ = e.p;
}

void translation_cache::emit_look_ups()
{
    emitter e{blocks_start_};
    for (unsigned write = 0; write < 2; write++) {
        const int32_t table = from_frame(g_probe.tlb.e[write ? ACC_WRITE : ACC_READ]);
        for (unsigned user = 0; user < 2; user++) {
            for (unsigned size = 0; size < kLookUpSizes; size++) {
                look_ups_.at[write][user][size] = e.p;
                emit_look_up(e, table, user, static_cast<look_up_size>(size));
            }
        }
    }
    blocks_start_ = e.p;
}

// The dispatcher of a RET: the ring's top popped, whatever it holds, and
// gone on to when it is the return at EBX; else the table's look-up
// (look_up), or the run loop (out) when the TLB has no entry. A match is
// one on the host address, EIP and tag alike, so that a stale or wrong
// prediction costs the look-up and never runs another block. A RET that
// spent the budget pops it on its way out.
void translation_cache::emit_dispatch_return(emitter &e, const uint8_t *look_up,
                                             const uint8_t *out)
{
    const uint32_t ring = address_of(predictions_);
    return_spent_ = e.p;
    emit_pop(e);
    emitter::patch(e.jump(), out);
    dispatch_return_ = e.p;
    emit_pop(e);
    emitter::patch(emit_host_address(e), out);
    uint8_t *miss[3];
    e.bs(0x3B, 0xB2);        // cmp esi, [edx + ring]
    e.d(ring);
    miss[0] = e.jump(CC_NE);
    e.bs(0x3B, 0x9A);        // cmp ebx, [edx + ring + 4]
    e.d(ring + 4);
    miss[1] = e.jump(CC_NE);
    e.bs(0x3B, 0x8A);        // cmp ecx, [edx + ring + 12]
    e.d(ring + 12);
    miss[2] = e.jump(CC_NE);
    e.bs(0xFF, 0xA2);        // jmp [edx + ring + 8]: the caller's link
    e.d(ring + 8);
    for (uint8_t *m : miss)
        emitter::patch(m, e.p);
    e.bs(0xFF, 0x05);        // inc dword [unpredicted]
    e.d(address_of(&unpredicted));
    emitter::patch(e.jump(), look_up);
}

// The ring's top off it: its byte offset into EDX.
void translation_cache::emit_pop(emitter &e)
{
    const uint32_t top = address_of(&prediction_top_);
    e.bs(0x8B, 0x15);        // mov edx, [top]
    e.d(top);
    e.bs(0x8D, 0x42, 0xF0);  // lea eax, [edx - 16]
    e.b(0x25);               // and eax, the ring's bytes - 1
    e.d(kPredictionMask);
    e.b(0xA3);               // mov [top], eax
    e.d(top);
}

block_layout translation_cache::layout() const
{
    return {from_frame(&g_probe.block_budget),
            from_frame(g_probe.facts.whole),
            {from_frame(&g_probe.seg[vyr::x86_seg_fs].base), from_frame(&g_probe.seg[vyr::x86_seg_gs].base)},
            exit_,
            dispatch_,
            dispatch_return_,
            return_spent_,
            predictions_,
            &prediction_top_,
            reinterpret_cast<const void *>(translator_fill),
            &look_ups_};
}

void translation_cache::reset()
{
    resets_++;
    free_ = blocks_start_;
    memset(table_, 0, sizeof table_);
    memset(predictions_, 0, sizeof predictions_);
    prediction_top_ = 0;
}

unsigned translation_cache::find(unsigned set, const uint8_t *host, uint32_t eip,
                                 uint32_t tag) const
{
    unsigned w = 0;
    for (const block_entry *b = &table_[set]; w < kWays; w++, b++)
        if (b->host == host && b->eip == eip && b->tag == tag)
            break;
    return w;
}

void translation_cache::make_room(unsigned set)
{
    memmove(&table_[set + 1], &table_[set], (kWays - 1) * sizeof table_[0]);
    memmove(&extra_[set + 1], &extra_[set], (kWays - 1) * sizeof extra_[0]);
}

const block_entry &translation_cache::block(const uint8_t *host, uint32_t eip, bool user)
{
    const unsigned set = set_of(host);
    const unsigned w = find(set, host, eip, tag_of(user));
    if (w == kWays) {
        make_room(set);
        translate(set, host, eip, user);
        return table_[set];
    }
    const unsigned at = set + w;
    if (!table_[at].code && memcmp(extra_[at].head, host, extra_[at].head_len) != 0)
        translate(at, host, eip, user);
    return table_[at];
}

// Every block of those bytes goes: whatever EIP it was entered at, its
// bytes changed.
void translation_cache::drop(const uint8_t *host)
{
    const unsigned set = set_of(host);
    for (unsigned at = set; at < set + kWays; at++) {
        block_entry &b = table_[at];
        if (b.host != host)
            continue;
        if (b.code)
            retire_block(b.code, extra_[at].retire);
        b.host = nullptr;
    }
}

void translation_cache::link(uint8_t *link, const uint8_t *host, uint32_t eip, bool user)
{
    const unsigned resets = resets_;
    const block_entry &b = block(host, eip, user);
    if (b.code && resets == resets_)
        emitter::patch(link, b.code);
}

void translation_cache::translate(unsigned at, const uint8_t *host, uint32_t eip, bool user)
{
    if (free_ + kBlockCodeMax > buffer_ + kBufferBytes)
        reset();
    emitter e{free_};
    const translated_block t = translate_block(e, {host, eip, user}, layout());
    table_[at] = {host, eip, t.insns ? free_ : nullptr, tag_of(user)};
    block_extra &x = extra_[at];
    x.retire = t.retire;
    x.head_len = 0;
    if (t.insns) {
        free_ = e.p;
    } else {
        x.head_len = static_cast<uint8_t>(head_length(eip));
        memcpy(x.head, host, x.head_len);
    }
}

}  // namespace platform::cpu
