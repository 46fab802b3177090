// An SD card over a scratch raw image, driven as a host controller drives
// it: commands with their responses, and the data path byte by byte.
#pragma once

#include "dm/hw/bus/sd.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <string>
#include <vector>

class SDTest : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A sparse image of `bytes` with a byte pattern in its first 64 KB; the
    // file behind the newest image is the one file_bytes reads.
    BlockDriverState *image(uint64_t bytes, bool read_only = false);
    std::vector<uint8_t> file_bytes(uint64_t offset, size_t size) const;
    static uint8_t pattern(uint64_t offset) { return uint8_t(offset * 7 + (offset >> 9)); }
    // The response bytes of one command (empty for none).
    std::vector<uint8_t> command(int cmd, uint32_t arg);
    // A 4-byte response as a number; fails the test for another length.
    uint32_t r1(int cmd, uint32_t arg);
    // Identification through to the transfer state in SD mode.
    void to_transfer();
    std::vector<uint8_t> read_data(size_t n);
    void write_data(const std::vector<uint8_t> &bytes);
    SDState *sd = nullptr;
    uint16_t rca = 0;

private:
    std::string dir_;
    std::string path_;
    int images_ = 0;
    std::vector<BlockDriverState *> drives_;
};
