// A PIIX3 IDE function on its own PCI bus with scratch images in a
// directory, played by the guest through the legacy ports and the
// bus-master block at BM_BASE.
#pragma once

#include "dm/hw/storage/piix_ide.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

constexpr uint32_t BM_BASE = 0xC000;

class StorageTest : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs a shell command in the scratch directory; its exit status.
    int sh(const std::string &command) const;
    std::vector<uint8_t> read_file(const std::string &name, uint64_t offset, size_t size) const;
    // A raw image of random bytes.
    void make_image(const std::string &name, int sectors) const;
    BlockDriverState *open_drive(const std::string &name, int type_hint = 0);
    // The controller with these drives (primary master first) and its
    // bus-master block mapped.
    void start(std::vector<BlockDriverState *> drives);
    // Runs outstanding block requests until the channel is idle.
    void run_dma(int channel = 0);
    // The last level the channel's ISA line was driven to.
    int irq_level(int line) const { return irq_levels_[line]; }
    // The 16 ISA lines whose levels irq_level reports.
    gorf_irq *lines() const { return lines_; }
    PCIIDEState *d = nullptr;
    std::unique_ptr<harness::guest_ram> ram;

private:
    static void irq_handler(void *opaque, int n, int level);
    std::string dir_;
    int irq_levels_[16] = {};
    gorf_irq *lines_ = nullptr;
};

// Task-file helpers for the primary channel.
void ata_select_lba(uint32_t base, int drive, uint64_t lba, uint32_t count, bool lba48);
std::vector<uint8_t> pio_read_block(uint32_t base, int bytes);
void pio_write_block(uint32_t base, const std::vector<uint8_t> &data);
// One PRD entry in guest RAM.
void put_prd(harness::guest_ram &ram, uint64_t at, uint32_t addr, uint32_t count, bool last);
