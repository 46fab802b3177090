// An SD memory card of up to 1 GB on a drive, driven command by command by
// a host controller in SD mode, or in SPI mode through the serial adapter.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct BlockDriverState;

enum SDCardStates {
    sd_inactive_state = -1,
    sd_idle_state = 0,
    sd_ready_state,
    sd_identification_state,
    sd_standby_state,
    sd_transfer_state,
    sd_sendingdata_state,
    sd_receivingdata_state,
    sd_programming_state,
    sd_disconnect_state,
};

enum SDCardModes {
    sd_inactive = 0,
    sd_card_identification_mode,
    sd_data_transfer_mode,
};

struct SDState {
    int mode;
    int state;
    uint32_t ocr;
    uint8_t scr[8];
    uint8_t cid[16];
    uint8_t csd[16];
    uint16_t rca;
    uint32_t card_status;
    uint8_t sd_status[64];
    uint32_t vhs;
    int wp_switch;
    int *wp_groups;  // one per 2 MB group
    int wpgrps_size;
    uint32_t size;
    int blk_len;
    uint32_t erase_start;
    uint32_t erase_end;
    uint8_t pwd[16];
    int pwd_len;
    int function_group[6];
    int spi;
    int current_cmd;
    int blk_written;
    uint32_t data_start;
    uint32_t data_offset;
    uint8_t data[512];
    gorf_irq readonly_cb;
    gorf_irq inserted_cb;
    BlockDriverState *bdrv;
    uint8_t *buf;  // a sector, aligned to 512
    int enable;
};

struct SDRequest {
    uint8_t cmd;
    uint32_t arg;
};

SDState *sd_init(BlockDriverState *bdrv, int is_spi);
void sd_set_cb(SDState *sd, gorf_irq readonly, gorf_irq insert);
void sd_cardchange(void *opaque);
void sd_enable(SDState *sd, int enable);
int sd_data_ready(SDState *sd);
// The response's length: 0, 4 or 16 bytes.
int sd_do_command(SDState *sd, SDRequest *req, uint8_t *response);
void sd_write_data(SDState *sd, uint8_t value);
uint8_t sd_read_data(SDState *sd);
// CRC-7 (x^7 + x^3 + 1), most significant bit first, from 0.
uint8_t sd_crc7(const uint8_t *message, int width);
