// An SD card in SPI mode behind a synchronous serial link: command frames,
// SPI status responses and start-token data reads, one byte per exchange.
#pragma once

#include "dm/hw/bus/sd.h"

#include <stdint.h>

enum ssi_sd_mode {
    SSI_SD_CMD = 0,
    SSI_SD_CMDARG,
    SSI_SD_RESPONSE,
    SSI_SD_DATA_START,
    SSI_SD_DATA_READ,
};

struct ssi_sd_state {
    int mode;
    int cmd;
    uint8_t cmdarg[4];
    uint8_t response[5];
    int arglen;
    int response_pos;
    int stopping;
    SDState *sd;
};

ssi_sd_state *ssi_sd_init(BlockDriverState *bdrv);
int ssi_sd_xfer(void *opaque, int val);
