// A CompactFlash microdrive card for a PCMCIA socket: one IDE channel with
// the card's image as master, reached through attribute memory (the card
// information structure and configuration registers) and common memory or
// I/O space. No board of this machine has a socket.
#pragma once

#include "dm/block/block.h"
#include "dm/pcmcia.h"

#include <stdint.h>

struct pcmcia_card_s {
    void *state;
    pcmcia_socket_s *slot;
    int (*attach)(void *state);
    int (*detach)(void *state);
    const uint8_t *cis;
    int cis_len;
    uint8_t (*attr_read)(void *state, uint32_t address);
    void (*attr_write)(void *state, uint32_t address, uint8_t value);
    uint16_t (*common_read)(void *state, uint32_t address);
    void (*common_write)(void *state, uint32_t address, uint16_t value);
    uint16_t (*io_read)(void *state, uint32_t address);
    void (*io_write)(void *state, uint32_t address, uint16_t value);
};

pcmcia_card_s *dscm1xxxx_init(BlockDriverState *bdrv);
