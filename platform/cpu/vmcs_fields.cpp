// The VMCS field table. Width and access come from the encoding itself; the
// slot is the field's position in this sorted list.
#include "platform/cpu/vmcs_fields.h"

#include <array>

namespace platform::cpu {
namespace {

constexpr uint32_t kEncodings[] = {
    0x0000,
    0x0800, 0x0802, 0x0804, 0x0806, 0x0808, 0x080A, 0x080C, 0x080E,
    0x0C00, 0x0C02, 0x0C04, 0x0C06, 0x0C08, 0x0C0A, 0x0C0C,
    0x2000, 0x2002, 0x2004, 0x2006, 0x2008, 0x200A, 0x2010, 0x2012, 0x2014, 0x201A,
    0x2400,
    0x2800, 0x2802, 0x280A, 0x280C, 0x280E, 0x2810,
    0x4000, 0x4002, 0x4004, 0x4006, 0x4008, 0x400A, 0x400C, 0x400E, 0x4010, 0x4012,
    0x4014, 0x4016, 0x4018, 0x401A, 0x401C, 0x401E,
    0x4400, 0x4402, 0x4404, 0x4406, 0x4408, 0x440A, 0x440C, 0x440E,
    0x4800, 0x4802, 0x4804, 0x4806, 0x4808, 0x480A, 0x480C, 0x480E, 0x4810, 0x4812,
    0x4814, 0x4816, 0x4818, 0x481A, 0x481C, 0x481E, 0x4820, 0x4822, 0x4824, 0x4826,
    0x482A,
    0x4C00,
    0x6000, 0x6002, 0x6004, 0x6006, 0x6008, 0x600A, 0x600C, 0x600E,
    0x6400, 0x6402, 0x6404, 0x6406, 0x6408, 0x640A,
    0x6800, 0x6802, 0x6804, 0x6806, 0x6808, 0x680A, 0x680C, 0x680E, 0x6810, 0x6812,
    0x6814, 0x6816, 0x6818, 0x681A, 0x681C, 0x681E, 0x6820, 0x6822, 0x6824, 0x6826,
    0x6C00, 0x6C02, 0x6C04, 0x6C06, 0x6C08, 0x6C0A, 0x6C0C, 0x6C0E, 0x6C10, 0x6C12,
    0x6C14, 0x6C16,
};
constexpr unsigned kCount = sizeof kEncodings / sizeof kEncodings[0];
static_assert(kCount <= 160, "the slots fit a VMCS region (vmcs.cpp)");

constexpr std::array<vmcs_field_info, kCount> make_table()
{
    std::array<vmcs_field_info, kCount> t{};
    for (unsigned i = 0; i < kCount; i++) {
        uint32_t e = kEncodings[i];
        t[i] = {e, static_cast<uint16_t>(i), static_cast<field_width>((e >> 13) & 3),
                ((e >> 10) & 3) == 1};
    }
    return t;
}

constexpr auto kTable = make_table();

constexpr bool sorted_and_full()
{
    for (unsigned i = 0; i < kCount; i++) {
        if (kEncodings[i] & 1)
            return false;
        if (i && kEncodings[i - 1] >= kEncodings[i])
            return false;
    }
    return true;
}
static_assert(sorted_and_full(), "encodings are sorted full-field encodings");

// Every access of the guest's state looks a field up, so the lookup is one
// index: the encoding's width, reserved bit and type (bits 10-14) pick a
// row, its index (bits 1-9) a column; no field has an index above 31.
constexpr unsigned kRows = 32, kColumns = 32;

constexpr unsigned row_of(uint32_t e) { return (e >> 10) & (kRows - 1); }
constexpr unsigned column_of(uint32_t e) { return (e >> 1) & 0x1FF; }

constexpr std::array<int16_t, kRows * kColumns> make_index()
{
    std::array<int16_t, kRows * kColumns> t{};
    for (auto &s : t)
        s = -1;
    for (unsigned i = 0; i < kCount; i++)
        t[row_of(kEncodings[i]) * kColumns + column_of(kEncodings[i])] = static_cast<int16_t>(i);
    return t;
}

constexpr bool columns_fit()
{
    for (unsigned i = 0; i < kCount; i++)
        if (column_of(kEncodings[i]) >= kColumns || (kEncodings[i] >> 15) != 0)
            return false;
    return true;
}
static_assert(columns_fit(), "every field has its own place in the index");

constexpr auto kIndex = make_index();

}  // namespace

const vmcs_field_info *find_vmcs_field(uint32_t encoding, bool *high)
{
    bool odd = encoding & 1;
    // Only 64-bit fields have a high-half access type.
    if (odd && ((encoding >> 13) & 3) != unsigned(field_width::w64))
        return nullptr;
    if ((encoding >> 15) != 0 || column_of(encoding) >= kColumns)
        return nullptr;
    int slot = kIndex[row_of(encoding) * kColumns + column_of(encoding)];
    if (slot < 0)
        return nullptr;
    if (high)
        *high = odd;
    return &kTable[unsigned(slot)];
}

unsigned vmcs_field_count()
{
    return kCount;
}

}  // namespace platform::cpu
