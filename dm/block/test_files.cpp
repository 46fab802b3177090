/*
 * Gives each block-layer test its own temporary directory and the means to build, open, damage and
 * inspect disk images in it. SetUp makes the directory and readies the event loop and block layer
 * before a drive is opened. The open helpers record each drive in drives_, and TearDown deletes
 * those drives before it removes the directory. File names are taken relative to that directory,
 * by path() for direct access and by a cd for shell commands.
 */
#include "dm/block/test_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "dm/block/block.h"
#include "dm/block/test_monitor.h"

void BlockFileTest::SetUp()
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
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
    // A test may have left files immutable or read-only, which would stop the rm below. Errors are
    // discarded because chattr does not work on every file system.
    sh("chattr -i * 2>/dev/null; chmod -R u+w . 2>/dev/null");
    std::string command = "rm -rf '" + dir_ + "'";
    (void)!system(command.c_str());
}

int BlockFileTest::sh(const std::string &command) const
{
    // The braces make the redirection cover the whole command, yet a redirection inside the
    // command still wins, which independent_read relies on to fill its .raw file.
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
    // An int, so that a data byte of 0xff stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back((uint8_t)c);
    fclose(f);
    return data;
}

uint64_t BlockFileTest::file_size(const std::string &name) const
{
    struct stat st;
    return stat(path(name).c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

BlockDriverState *BlockFileTest::open_drive(const std::string &file, int flags)
{
    BlockDriverState *bs = bdrv_new("");
    // Recorded before the open, so TearDown deletes the drive even when the open fails; EXPECT_EQ
    // lets the test go on with it.
    drives_.push_back(bs);
    EXPECT_EQ(bdrv_open(bs, path(file).c_str(), flags), 0) << file;
    return bs;
}

BlockDriverState *BlockFileTest::open_image(BlockDriver *drv, const std::string &name)
{
    BlockDriverState *bs = bdrv_new("");
    drives_.push_back(bs);
    EXPECT_EQ(bdrv_open2(bs, path(name).c_str(), 0, drv), 0) << name;
    return bs;
}

BlockDriverState *BlockFileTest::create_and_open(BlockDriver *drv, const std::string &name,
                                                 int64_t sectors, const char *backing, int flags)
{
    EXPECT_EQ(bdrv_create(drv, path(name).c_str(), sectors, backing, flags), 0);
    return open_image(drv, name);
}

uint64_t BlockFileTest::be(const std::string &name, uint64_t offset, int width) const
{
    std::vector<uint8_t> f = read_file(name);
    uint64_t v = 0;
    // The bytes 01 02 read with width 2 give 0x0102, or 258. A field running past the end of the
    // file makes at() throw.
    for (int i = 0; i < width; i++)
        v = v << 8 | f.at(offset + i);
    return v;
}

void BlockFileTest::put(const std::string &name, uint64_t offset, uint64_t value, int width,
                        bool little_endian) const
{
    FILE *f = fopen(path(name).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, (long)offset, SEEK_SET);
    for (int i = 0; i < width; i++) {
        // For width 4 the first byte takes bits 24 to 31 in big-endian order and bits 0 to 7 in
        // little-endian order.
        int shift = little_endian ? i * 8 : (width - 1 - i) * 8;
        fputc((int)(value >> shift) & 0xff, f);
    }
    fclose(f);
}

void BlockFileTest::write_file(const std::string &name, const std::vector<uint8_t> &data) const
{
    FILE *f = fopen(path(name).c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::vector<uint8_t> BlockFileTest::independent_read(const std::string &name, uint64_t size) const
{
    EXPECT_EQ(sh("/usr/bin/python3 -c 'import pyqcow,sys; f=pyqcow.file(); f.open(sys.argv[1]);"
                 " sys.stdout.buffer.write(f.read_buffer(int(sys.argv[2])))' " +
                 name + " " + std::to_string(size) + " > " + name + ".raw"),
              0);
    return read_file(name + ".raw");
}

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. With seed
// 0, x starts at 1, becomes 0x41C67EA6, and the first byte is 0xC6.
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
