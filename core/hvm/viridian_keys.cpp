// The enlightenment interface's core-wide settings and the debug keys that
// change them for every guest at once: the recommendations of CPUID leaf
// 0x40000004 and the long-spin count.
#include "core/console.h"
#include "core/hvm/viridian.h"
#include "core/keyhandler.h"

namespace vyr {

// Holds the settings that the CPUID code reads on each query, so a change shows up when a guest
// next reads leaf 0x40000004. The '<' key moves a one-bit selector, '~' flips the selected bit in
// the recommendations, and '>' doubles the spin count. The starting value 0x29 is bits 0, 3 and 5.
u32 viridian_recommendations = 0x29;
u32 viridian_long_spin_count = 0x7FF;
u32 viridian_debug_selector = 0;

// Expects exactly one known bit; zero or an unnamed bit is logged and gets the placeholder text.
const char *viridian_debug_feature_text(u32 bit)
{
    switch (bit) {
    case 0x1:
        return "hypercall move to cr3";
    case 0x2:
        return "local tlb flush";
    case 0x4:
        return "remote tlb flush";
    case 0x8:
        return "msr apic access";
    case 0x20:
        return "relaxed external timer handling";
    case VIRIDIAN_MASTER_ENABLE:
        return "master enable/disable";
    default:
        printk("viridian feature %d accessed\n", bit);
        return "THIS CAN'T POSSIBLY HAPPEN!!!!";
    }
}

namespace {

// The recommendation bits the '<' key visits.
constexpr u32 SELECTABLE_FEATURES = 0x1000002F;

const char *on_off(u32 bit)
{
    return (viridian_recommendations & bit) ? "ON" : "OFF";
}
}  // namespace

void viridian_debug_key_shift(unsigned char)
{
    u32 sel = viridian_debug_selector << 1;
    // Restarts at bit 0 from an empty selector, or after bit 28 has moved to bit 29.
    if ((sel & 0x1FFFFFFF) == 0)
        sel = 1;
    // Skips bits without a feature: 0x8 moves past 0x10 to 0x20, and 0x20 runs up to 0x10000000.
    while (sel != 0 && (sel & SELECTABLE_FEATURES) == 0)
        sel <<= 1;
    viridian_debug_selector = sel;
    printk("select Viridian %s, current state is %s\n", viridian_debug_feature_text(sel),
           on_off(sel));
}

void viridian_debug_key_commit(unsigned char)
{
    u32 sel = viridian_debug_selector;
    // With nothing selected the selector is zero and this changes nothing.
    viridian_recommendations ^= sel;
    printk("flip Viridian %s, new state is %s\n", viridian_debug_feature_text(sel), on_off(sel));
}

void viridian_debug_spin_count(unsigned char)
{
    u32 count = viridian_long_spin_count << 1;
    // Doubling 0x80000000 overflows to zero, and the count starts again at 1.
    viridian_long_spin_count = count != 0 ? count : 1;
    printk("viridian long spin count set to 0x%x\n", viridian_long_spin_count);
}

int viridian_register_keyhandlers()
{
    register_keyhandler('<', viridian_debug_key_shift, "viridian feature select shift");
    register_keyhandler('~', viridian_debug_key_commit, "viridian toggle selected feature");
    register_keyhandler('>', viridian_debug_spin_count, "viridian adjust spin count");
    return 0;
}

}  // namespace vyr
