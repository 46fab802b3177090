/*
 * Gives each card test a temporary directory, numbered image files in it and block drives opened
 * on them, all of which TearDown closes and removes. A test first creates a card on such a drive
 * and stores it in sd, because the command and data helpers work on that pointer. Commands go
 * through one function that returns the raw response bytes; the numeric form and the walk to the
 * transfer state build on it.
 */
#include "dm/hw/bus/sd_fixture.h"

#include "dm/block/block.h"
#include "dm/block/test_monitor.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

void SDTest::SetUp()
{
    harness::device_test::SetUp();
    test_event_loop_init();
    // The block layer is set up once per process, although SetUp runs for each test.
    static bool block_ready;
    if (!block_ready) {
        bdrv_init();
        block_ready = true;
    }
    char tmpl[] = "/tmp/sd_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
}

void SDTest::TearDown()
{
    for (BlockDriverState *bs : drives_)
        bdrv_close(bs);
    for (int i = 0; i < images_; i++)
        unlink((dir_ + "/" + std::to_string(i)).c_str());
    rmdir(dir_.c_str());
    harness::device_test::TearDown();
}

BlockDriverState *SDTest::image(uint64_t bytes, bool read_only)
{
    // The names are just 0, 1, 2 and so on, so TearDown can rebuild them from the counter.
    path_ = dir_ + "/" + std::to_string(images_++);
    FILE *f = fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    for (uint64_t i = 0; i < 65536 && i < bytes; i++)
        fputc(pattern(i), f);
    fclose(f);
    // Extends the file to its full size with zero bytes, so data beyond the first 64 KB reads as
    // 0.
    EXPECT_EQ(truncate(path_.c_str(), off_t(bytes)), 0);
    BlockDriverState *bs = bdrv_new("");
    if (read_only)
        bdrv_set_read_only(bs);
    EXPECT_EQ(bdrv_open2(bs, path_.c_str(), read_only ? 0 : BDRV_OPEN_READ_WRITE, nullptr), 0);
    drives_.push_back(bs);
    return bs;
}

std::vector<uint8_t> SDTest::file_bytes(uint64_t offset, size_t size) const
{
    std::vector<uint8_t> data(size);
    FILE *f = fopen(path_.c_str(), "rb");
    fseeko(f, off_t(offset), SEEK_SET);
    EXPECT_EQ(fread(data.data(), 1, size, f), size);
    fclose(f);
    return data;
}

std::vector<uint8_t> SDTest::command(int cmd, uint32_t arg)
{
    SDRequest req{uint8_t(cmd), arg};
    uint8_t response[16];
    int n = sd_do_command(sd, &req, response);
    return std::vector<uint8_t>(response, response + n);
}

uint32_t SDTest::r1(int cmd, uint32_t arg)
{
    std::vector<uint8_t> r = command(cmd, arg);
    EXPECT_EQ(r.size(), 4u) << "CMD" << cmd;
    if (r.size() != 4)
        return 0;
    return uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
}

void SDTest::to_transfer()
{
    command(0, 0);
    r1(55, 0);
    r1(41, 0x00FF8000);
    ASSERT_EQ(command(2, 0).size(), 16u);
    // The card's address is in the upper half of the response and goes back in the upper half of
    // later arguments.
    rca = uint16_t(r1(3, 0) >> 16);
    r1(7, uint32_t(rca) << 16);
    ASSERT_EQ(sd->state, sd_transfer_state);
}

std::vector<uint8_t> SDTest::read_data(size_t n)
{
    std::vector<uint8_t> got;
    for (size_t i = 0; i < n; i++)
        got.push_back(sd_read_data(sd));
    return got;
}

void SDTest::write_data(const std::vector<uint8_t> &bytes)
{
    for (uint8_t b : bytes)
        sd_write_data(sd, b);
}
