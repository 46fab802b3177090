/*
 * Checks the small-object allocator on a fake heap by counting free pages and reading block
 * headers. The fixture records the free pages after set-up, and the ordinary tests return to that
 * number at the end, which shows that merged blocks give their pages back. Separate death tests
 * damage guards and free memory and expect the core to stop with a BUG line naming the function
 * that noticed.
 */
#include "core/foundation_fixture.h"

#include <cstdint>
#include <vector>

#include "core/page_alloc.h"
#include "core/xmalloc.h"

namespace {

using namespace vyr;

class SmallObjects : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        fake_heap::install(256, 4096, 64);
        free_pages = vyr_free();
    }
    static unsigned long vyr_free() { return avail_heap_pages(0, 0, 0xff); }
    // Reads the header's first field, the block size; the header starts 256 bytes before the data.
    static size_t block_size(void *p) { return *reinterpret_cast<size_t *>(static_cast<char *>(p) - 256); }
    unsigned long free_pages = 0;
};

// The sizes lie on both sides of the limits: 3712 + 384 is exactly 4096, while 3713 needs 4224
// after rounding and so takes two pages.
TEST_F(SmallObjects, BlockSizesIncludeHeaderAndGuards)
{
    struct {
        unsigned long size;
        size_t block;
        unsigned long pages_used;
    } cases[] = {
        {0, 384, 1},       // header and two guards alone
        {1, 512, 1},       // rounded up to 128 bytes
        {128, 512, 1},
        {3711, 4096, 1},
        {3712, 4096, 1},   // exactly one whole page
        {3713, 8192, 2},   // the block would pass a page: two pages
        {8000, 16384, 4},
    };
    for (const auto &c : cases) {
        void *p = _xmalloc(c.size, 4);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(block_size(p), c.block) << c.size;
        EXPECT_EQ(free_pages - vyr_free(), c.pages_used) << c.size;
        std::memset(p, 0xEE, c.size);  // the whole request is usable
        xfree(p);
        EXPECT_EQ(vyr_free(), free_pages) << c.size;
    }
}

TEST_F(SmallObjects, DataIsAlignedTo128Bytes)
{
    std::vector<void *> ps;
    for (unsigned long size : {1ul, 100ul, 300ul, 1000ul, 5000ul}) {
        void *p = _xmalloc(size, 128);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
        ps.push_back(p);
    }
    for (void *p : ps)
        xfree(p);
    EXPECT_EQ(vyr_free(), free_pages);
}

// Each request takes a 512-byte block, leaving 2560 bytes of the page free. Freeing b and a forms
// a 1024-byte block; freeing c joins it with the rest to make 4096, and the page goes back.
TEST_F(SmallObjects, SmallBlocksShareAPageAndTheLastFreeReturnsIt)
{
    void *a = _xmalloc(100, 8);
    void *b = _xmalloc(100, 8);
    void *c = _xmalloc(100, 8);
    EXPECT_EQ(free_pages - vyr_free(), 1u);
    uintptr_t page = reinterpret_cast<uintptr_t>(a) & ~uintptr_t(4095);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) & ~uintptr_t(4095), page);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) & ~uintptr_t(4095), page);
    // Freed out of order, neighbours merge until the page is whole again.
    xfree(b);
    xfree(a);
    EXPECT_EQ(free_pages - vyr_free(), 1u);
    xfree(c);
    EXPECT_EQ(vyr_free(), free_pages);
}

// The first two blocks take 1408 bytes each, so the page keeps a free tail of 1280. The 896 bytes
// for c would fit there too; getting the address of a shows that the block freed last is searched
// first.
TEST_F(SmallObjects, FreedSpaceIsReusedFirstFit)
{
    void *a = _xmalloc(1000, 8);
    void *b = _xmalloc(1000, 8);
    xfree(a);
    void *c = _xmalloc(500, 8);
    EXPECT_EQ(c, a);
    EXPECT_EQ(free_pages - vyr_free(), 1u);
    xfree(b);
    xfree(c);
    EXPECT_EQ(vyr_free(), free_pages);
}

TEST_F(SmallObjects, RequestsBeyondTheHeapFailCleanly)
{
    EXPECT_EQ(_xmalloc(0xFFFFFFFFul, 4), nullptr);
    EXPECT_EQ(_xmalloc(0xFFFFFFFFul - 300, 4), nullptr);  // would wrap when rounded
    // This size passes the limit in _xmalloc(), so the failure comes from the page allocator.
    EXPECT_EQ(_xmalloc(1ul << 29, 4), nullptr);           // more pages than the heap has
    EXPECT_EQ(vyr_free(), free_pages);
    // The heap still serves.
    void *p = _xmalloc(10, 4);
    EXPECT_NE(p, nullptr);
    xfree(p);
}

TEST_F(SmallObjects, ArraysRefuseOverflowingSizes)
{
    // The product is 2^32, one more than the largest size accepted.
    EXPECT_EQ(_xmalloc_array(0x10000, 4, 0x10000), nullptr);
    EXPECT_EQ(_xmalloc_array(0x80000000ul, 4, 2), nullptr);
    int *p = xmalloc_array<int>(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block_size(p), 512u);
    xfree(p);
    xfree(nullptr);
    EXPECT_EQ(vyr_free(), free_pages);
}

TEST_F(SmallObjects, ExhaustedHeapGivesNull)
{
    std::vector<void *> ps;
    for (;;) {
        void *p = _xmalloc(3000, 4);
        if (p == nullptr)
            break;
        ps.push_back(p);
    }
    // A request takes 3456 bytes and leaves 640, too few for another, so the number of blocks
    // equals the number of pages.
    EXPECT_EQ(ps.size(), free_pages);
    for (void *p : ps)
        xfree(p);
    EXPECT_EQ(vyr_free(), free_pages);
}

// A suite of its own for tests that end a process: EXPECT_DEATH runs its statement in a child, so
// the damage does not reach the other tests.
class SmallObjectsDeath : public SmallObjects {};

TEST_F(SmallObjectsDeath, DamageAndMisuseStopTheCore)
{
    // EXPECT_DEATH matches its pattern against stderr, so the core's messages have to appear
    // there.
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH((void)_xmalloc(10, 256), "^BUG _xmalloc ");
    EXPECT_DEATH(
        {
            char *p = static_cast<char *>(_xmalloc(10, 4));
            p[128] = 0;  // runs into the trailing guard
            xfree(p);
        },
        "^BUG xfree ");
    EXPECT_DEATH(
        {
            char *p = static_cast<char *>(_xmalloc(10, 4));
            p[-1] = 0;  // the leading guard
            xfree(p);
        },
        "^BUG xfree ");
    // The second block keeps the page from going back to the heap, so the second xfree() still
    // finds the freed block, with poison where its guards were.
    EXPECT_DEATH(
        {
            void *p = _xmalloc(10, 4);
            void *keep = _xmalloc(10, 4);
            (void)keep;
            xfree(p);
            xfree(p);
        },
        "^BUG xfree ");
    // p's block is 512 bytes long, so the free block starts at p + 256. The write lands 384 bytes
    // into it, behind its header and inside the poison. The next request finds that block large
    // enough and checks it.
    EXPECT_DEATH(
        {
            char *p = static_cast<char *>(_xmalloc(10, 4));
            void *q = _xmalloc(10, 4);
            xfree(q);
            // Writing into a free block shows at the next allocation.
            (p + 384 + 256)[0] = 1;
            (void)_xmalloc(10, 4);
        },
        "^BUG _xmalloc ");
    fake_host::echo_to_stderr(false);
}

}  // namespace
