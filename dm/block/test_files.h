// Scratch files for the block layer's tests, made and compared with the
// host's own tools.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

struct BlockDriverState;

class BlockFileTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs a shell command in the scratch directory; its exit status.
    int sh(const std::string &command) const;
    std::vector<uint8_t> read_file(const std::string &name) const;
    // A drive of the given name with the file opened raw; fails the test
    // when the open fails.
    BlockDriverState *open_drive(const std::string &file, int flags = 0);
    std::vector<BlockDriverState *> drives_;

private:
    std::string dir_;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed);
