// Video memory taken from guest RAM, placed at the linear frame buffer and
// refreshed from the core's dirty bitmap, against the stand-in control
// library.
#include "dm/hw/display/vga_fixture.h"

#include "dm/guest_memory.h"
#include "dm/hw/pc/pc.h"

#include "dm/settings.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/memory.h"
#include "include/shared/zalt_ioctl.h"

#include <string.h>

namespace vga_test {
namespace {

// The first machine frame the fake translation gives out, far from the guest frame numbers so that
// a mix-up of the two shows in the checks.
constexpr uint32_t mfn_base = 0x40000;

// Answers the control library's map, translate and dirty-tracking requests from plain vectors, so
// the tests can look at both the adapter's state and the requests it made.
class vga_vram : public vga_fixture {
protected:
    void SetUp() override
    {
        vga_fixture::SetUp();
        saved_ram_size = ram_size;
        // The address checks depend on this global, so the tests fix it at 64 MB and TearDown puts
        // the old value back for other tests.
        ram_size = 64 << 20;
        views.assign(2, std::vector<uint8_t>(unsigned(video_ram_size)));
        fake.answer = [this](uint32_t code, uint32_t cmd, void *record) { return answer(code, cmd, record); };
    }

    void TearDown() override
    {
        ram_size = saved_ram_size;
        vga_fixture::TearDown();
    }

    int answer(uint32_t code, uint32_t cmd, void *record)
    {
        // Failing here stands for RAM the host cannot map, after the address itself has passed the
        // checks.
        if (code == ZALTMMAPBATCH && map_fails)
            return -1;
        if (code == ZALTMMAPBATCH) {
            auto *desc = static_cast<zalt_mmapbatch_desc *>(record);
            // Successive maps alternate between two buffers, so a second hand-over gets memory
            // other than the current view and the copy between them can be seen.
            desc->zmd_addr = uintptr_t(views[next_view++ % 2].data());
            return 0;
        }
        if (code == ZALTMEMOP && cmd == VYRMEM_translate_gpfn_list) {
            auto *op = static_cast<vyr_translate_gpfn_list *>(record);
            auto *gpfns = reinterpret_cast<uint32_t *>(uintptr_t(op->gpfn_list));
            auto *mfns = reinterpret_cast<uint32_t *>(uintptr_t(op->mfn_list));
            // Guest frame 0x100, which is address 0x100000, becomes mfn_base. Input and output may
            // be the same array, as each entry is read before it is written.
            for (uint32_t i = 0; i < op->nr_gpfns; i++)
                mfns[i] = gpfns[i] - 0x100 + mfn_base;
            return 0;
        }
        if (code == ZALTHVMOP && cmd == HVM_OP_TRACK_DIRTY_VRAM) {
            auto *arg = static_cast<zalt_hvmop_arg *>(record);
            // Recorded even when the request is to stop, which shows up as the pair 0, 0.
            tracked.push_back({arg->track_dirty_vram.first_pfn, arg->track_dirty_vram.nr});
            auto *bitmap = reinterpret_cast<unsigned long *>(uintptr_t(arg->track_dirty_vram.dirty_bitmap));
            // Copies whole 32-bit words: 300 pages take 10 words, whose last 20 bits lie past the
            // range.
            if (bitmap && arg->track_dirty_vram.nr)
                memcpy(bitmap, written.data(), ((arg->track_dirty_vram.nr + 31) / 32) * 4);
            return track_result;
        }
        return 0;
    }

    // Filters the recorded requests by command, because all memory operations share one request
    // code.
    std::vector<fake_request> memops(uint32_t cmd) const
    {
        std::vector<fake_request> found;
        for (const fake_request &r : fake.of(ZALTMEMOP))
            if (r.cmd == cmd)
                found.push_back(r);
        return found;
    }

    template <typename T>
    static T record_of(const fake_request &r)
    {
        T t;
        // The record is held as raw bytes, so it is copied into a typed object rather than cast.
        memcpy(&t, r.record.data(), sizeof t);
        return t;
    }

    std::vector<std::vector<uint8_t>> views;
    int next_view = 0;
    bool map_fails = false;
    uint64_t saved_ram_size = 0;
    struct track {
        uint64_t first, nr;
        bool operator==(const track &) const = default;
    };
    std::vector<track> tracked;
    // One bit for each of the 2048 pages of video memory; a test sets the bits the core is to
    // report.
    std::vector<uint32_t> written = std::vector<uint32_t>(64);
    int track_result = 0;
};

// Creating the adapter leaves it without a frame list, so placing returns before it makes any
// request.
TEST_F(vga_vram, nothing_is_placed_before_the_guest_gives_an_address)
{
    create();
    set_vram_mapping(s, 0xf0000000, 0xf0800000);
    EXPECT_TRUE(memops(VYRMEM_add_to_physmap).empty());
}

TEST_F(vga_vram, guest_ram_becomes_video_memory_and_keeps_what_was_drawn)
{
    hv_gorf_use_foreign_mappings = 0;  // before the guest's first run
    create();
    s->vram_ptr[5] = 0x42;
    vyr_vga_stolen_vram_addr(0x100000);
    EXPECT_EQ(s->vram_ptr, views[0].data());
    EXPECT_EQ(s->vram_ptr[5], 0x42);
    EXPECT_EQ(s->stolen_vram_addr, 0x100000u);
    ASSERT_NE(s->vram_mfns, nullptr);
    EXPECT_EQ(s->vram_mfns[0], mfn_base);
    // 8 MB of video memory is 2048 pages, so this is the last entry of the list.
    EXPECT_EQ(s->vram_mfns[2047], mfn_base + 2047);
    // A second address copies from the first view.
    s->vram_ptr[6] = 0x43;
    // The second mapping is given views[1] and must take over what was drawn into views[0],
    // including the byte set just before.
    vyr_vga_stolen_vram_addr(0x200000);
    EXPECT_EQ(s->vram_ptr, views[1].data());
    EXPECT_EQ(s->vram_ptr[6], 0x43);
    EXPECT_EQ(fake.of(ZALTMUNMAP).size(), 0u);  // before the first run the view stays
}

// An address that is not whole pages of guest RAM, or RAM the process cannot
// map, is refused: the adapter keeps the memory it has, and the process runs.
TEST_F(vga_vram, a_bad_address_is_refused)
{
    create();
    vyr_vga_stolen_vram_addr(0x100000);
    uint8_t *before = s->vram_ptr;
    struct {
        uint64_t addr;
        bool map_fails;
    } cases[] = {
        {0x200800, false},                                  // not on a page
        {(64 << 20) - 0x1000, false},                       // runs past the RAM
        {0xFFFFF000u, false},                               // no RAM there
        {0x400000, true},                                   // RAM the host cannot map
    };
    for (auto c : cases) {
        map_fails = c.map_fails;
        // An address that fails the check must not reach the mapping request at all; only the last
        // case may add one.
        size_t maps = fake.of(ZALTMMAPBATCH).size();
        vyr_vga_stolen_vram_addr(c.addr);
        EXPECT_EQ(s->vram_ptr, before) << c.addr;
        EXPECT_EQ(s->stolen_vram_addr, 0x100000u) << c.addr;
        EXPECT_EQ(fake.of(ZALTMMAPBATCH).size(), maps + (c.map_fails ? 1 : 0)) << c.addr;
    }
}

// The range asked for is 16 MB, but only 2048 frames exist, so the last one lands at frame 0xf1000
// + 2047.
TEST_F(vga_vram, placing_cuts_the_range_to_video_memory)
{
    create();
    vyr_vga_stolen_vram_addr(0x100000);
    set_vram_mapping(s, 0xf1000000, 0xf2000000);
    auto adds = memops(VYRMEM_add_to_physmap);
    ASSERT_EQ(adds.size(), 2048u);
    auto last = record_of<vyr_add_to_physmap>(adds.back());
    EXPECT_EQ(last.space, 2u);
    EXPECT_EQ(last.idx, mfn_base + 2047);
    EXPECT_EQ(last.gpfn, 0xf1000u + 2047);
    fake.requests.clear();
    // The exclusive end leaves 0xfff bytes, which is no whole page.
    set_vram_mapping(s, 0xf1000000, 0xf1000fff);  // under one page
    EXPECT_TRUE(memops(VYRMEM_add_to_physmap).empty());
}

TEST_F(vga_vram, removing_with_a_stolen_address_puts_the_frames_back_home)
{
    create();
    vyr_vga_stolen_vram_addr(0x100000);
    fake.requests.clear();
    unset_vram_mapping(s, 0xf1000000, 0xf1800000);
    EXPECT_TRUE(memops(VYRMEM_remove_from_physmap).empty());
    auto adds = memops(VYRMEM_add_to_physmap);
    ASSERT_EQ(adds.size(), 2048u);
    // Home is 0x100000, so the first frame goes back to guest frame 0x100 and not to the range
    // given in the call.
    EXPECT_EQ(record_of<vyr_add_to_physmap>(adds[0]).gpfn, 0x100u);
    // Without one the range is removed.
    s->stolen_vram_addr = 0;
    fake.requests.clear();
    unset_vram_mapping(s, 0xf1000000, 0xf1002000);
    auto removes = memops(VYRMEM_remove_from_physmap);
    ASSERT_EQ(removes.size(), 2u);
    EXPECT_EQ(record_of<vyr_remove_from_physmap>(removes[1]).gpfn, 0xf1001u);
}

TEST_F(vga_vram, a_failed_add_stops_at_that_page)
{
    create();
    vyr_vga_stolen_vram_addr(0x100000);
    int adds = 0;
    // Replaces the fixture's answers only after the RAM has been handed over, so the frame list is
    // already filled. The third add fails, which is index 2: frame 0x40002 at 0xf1002.
    fake.answer = [&](uint32_t code, uint32_t cmd, void *) {
        return code == ZALTMEMOP && cmd == VYRMEM_add_to_physmap && ++adds == 3 ? -22 : 0;
    };
    testing::internal::CaptureStderr();
    set_vram_mapping(s, 0xf1000000, 0xf1800000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(adds, 3);
    EXPECT_NE(err.find("add_to_physmap MFN 40002 to PFN f1002 failed: -22"), std::string::npos)
        << err;
}

// Follows one frame from mode set to refresh: enabling the mode places the frames, and each
// refresh then redraws only what the core reports.
TEST_F(vga_vram, the_mode_set_places_frames_at_the_frame_buffer_and_refresh_tracks_them)
{
    create();
    vyr_vga_stolen_vram_addr(0x100000);
    s->lfb_addr = 0xf1000000;  // as the guest placed the BAR
    s->lfb_end = 0xf1800000;
    fake.requests.clear();
    vbe(VBE_DISPI_INDEX_XRES, 640);
    vbe(VBE_DISPI_INDEX_YRES, 480);
    vbe(VBE_DISPI_INDEX_BPP, 32);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    EXPECT_EQ(memops(VYRMEM_add_to_physmap).size(), 2048u);
    EXPECT_EQ(s->map_addr, 0xf1000000u);
    refresh();
    // The tracked range is the displayed frame: 640 x 480 x 4 bytes.
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0], (track{0xf1000, 300}));
    refresh();
    // The bitmap is all zero, so the second refresh finds nothing to draw inside the displayed
    // range.
    EXPECT_TRUE(updates.empty());
    // The core saw page 1 written; bits past the range mean nothing.
    written[0] = 1u << 1;
    // Word 9 covers pages 288 to 319, so bit 12 is page 300, the first one past the frame.
    written[9] = 0xfffff000u;  // pages 300 and up of the last word
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 1, 640, 3}}));
    // A failed query redraws the whole range.
    written.assign(64, 0);
    track_result = -1;
    // This error number is one that is reported, so the output is captured to keep the message out
    // of the test log.
    errno = 22;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    refresh();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 640, 480}}));
}

// A freshly created adapter refreshes in text mode, where the last tracking request must be the
// empty one.
TEST_F(vga_vram, text_refresh_stops_the_tracking)
{
    create();
    refresh();
    ASSERT_FALSE(tracked.empty());
    EXPECT_EQ(tracked.back(), (track{0, 0}));
}

}  // namespace
}  // namespace vga_test
