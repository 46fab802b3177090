// The card status bits and write-protect groups that the SD card's command
// and data paths share.
#pragma once

#include "dm/block/block.h"
#include "dm/hw/bus/sd.h"

#include <stdint.h>

enum : uint32_t {
    APP_CMD = 0x00000020,
    READY_FOR_DATA = 0x00000100,
    CURRENT_STATE = 0x00001E00,
    WP_ERASE_SKIP = 0x00008000,
    CID_CSD_OVERWRITE = 0x00010000,
    SD_ERROR = 0x00080000,
    CC_ERROR = 0x00100000,
    CARD_ECC_FAILED = 0x00200000,
    ILLEGAL_COMMAND = 0x00400000,
    COM_CRC_ERROR = 0x00800000,
    LOCK_UNLOCK_FAILED = 0x01000000,
    CARD_IS_LOCKED = 0x02000000,
    WP_VIOLATION = 0x04000000,
    ERASE_PARAM = 0x08000000,
    ERASE_SEQ_ERROR = 0x10000000,
    BLOCK_LEN_ERROR = 0x20000000,
    ADDRESS_ERROR = 0x40000000,
    OUT_OF_RANGE = 0x80000000,
};

// Bits that survive the R1 response that reports them.
constexpr uint32_t CARD_STATUS_KEPT = 0x02C65FF7;
// Temporary and permanent write protection in the CSD.
constexpr uint8_t CSD_WP_BITS = 0x30;
constexpr uint8_t CSD_COPY = 0x40;
constexpr int WPGROUP_SHIFT = 21;  // 2 MB

static inline bool sd_card_present(const SDState *sd)
{
    return sd->bdrv && bdrv_is_inserted(sd->bdrv) && sd->enable;
}

// The write-protect group holding `address`, -1 for an address past the card.
static inline int sd_wp_group(const SDState *sd, uint64_t address)
{
    uint64_t group = address >> WPGROUP_SHIFT;
    return address < sd->size && group < uint64_t(sd->wpgrps_size) ? int(group) : -1;
}

static inline bool sd_wp_protected(const SDState *sd, uint64_t address)
{
    int group = sd_wp_group(sd, address);
    return group >= 0 && sd->wp_groups[group];
}

void sd_reset(SDState *sd, BlockDriverState *bdrv);
void sd_blk_read(SDState *sd, uint64_t addr, uint32_t len);
void sd_blk_write(SDState *sd, uint64_t addr, uint32_t len);
