#include "dm/block/test_files.h"

#include <stdio.h>
#include <stdlib.h>

#include "dm/block/block.h"
#include "dm/block/test_monitor.h"

void BlockFileTest::SetUp()
{
    char tmpl[] = "/tmp/block_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    test_event_loop_init();
    bdrv_init();
}

void BlockFileTest::TearDown()
{
    for (BlockDriverState *bs : drives_)
        bdrv_delete(bs);
    sh("chattr -i * 2>/dev/null; chmod -R u+w . 2>/dev/null");
    std::string command = "rm -rf '" + dir_ + "'";
    (void)!system(command.c_str());
}

int BlockFileTest::sh(const std::string &command) const
{
    std::string full = "cd '" + dir_ + "' && { " + command + "; } >/dev/null 2>&1";
    int status = system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> BlockFileTest::read_file(const std::string &name) const
{
    std::vector<uint8_t> data;
    FILE *f = fopen(path(name).c_str(), "rb");
    if (!f)
        return data;
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back((uint8_t)c);
    fclose(f);
    return data;
}

BlockDriverState *BlockFileTest::open_drive(const std::string &file, int flags)
{
    BlockDriverState *bs = bdrv_new("");
    drives_.push_back(bs);
    EXPECT_EQ(bdrv_open(bs, path(file).c_str(), flags), 0) << file;
    return bs;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return data;
}
