// Scratch files for the block layer's tests, made and compared with the
// host's own tools.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

struct BlockDriver;
struct BlockDriverState;

class BlockFileTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs a shell command in the scratch directory; its exit status.
    int sh(const std::string &command) const;
    std::vector<uint8_t> read_file(const std::string &name) const;
    uint64_t file_size(const std::string &name) const;
    // A drive of the given name with the file opened raw; fails the test
    // when the open fails.
    BlockDriverState *open_drive(const std::string &file, int flags = 0);
    // An unlisted drive with the image opened by drv.
    BlockDriverState *open_image(BlockDriver *drv, const std::string &name);
    BlockDriverState *create_and_open(BlockDriver *drv, const std::string &name, int64_t sectors,
                                      const char *backing = nullptr, int flags = 0);
    // Fields of a file: big-endian unless said otherwise.
    uint64_t be(const std::string &name, uint64_t offset, int width) const;
    void put(const std::string &name, uint64_t offset, uint64_t value, int width,
             bool little_endian = false) const;
    void write_file(const std::string &name, const std::vector<uint8_t> &data) const;
    // The guest data of a qcow or qcow2 image as an independent reader sees
    // them.
    std::vector<uint8_t> independent_read(const std::string &name, uint64_t size) const;
    std::vector<BlockDriverState *> drives_;

private:
    std::string dir_;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed);
