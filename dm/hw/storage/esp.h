// The NCR53C9x ESP SCSI controller: 16 byte registers at a stride, a
// 32-byte FIFO and command buffer, selection with ATN, and transfers by the
// board's DMA callbacks to up to seven SCSI targets. No board of this
// machine attaches it.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/storage/scsi_disk.h"

#include <stdint.h>

constexpr int ESP_MAX_DEVS = 7;
constexpr int ESP_BUF_SIZE = 32;

typedef void espdma_memory_read_write(void *opaque, uint8_t *buf, int len);

struct ESPState {
    int it_shift;
    gorf_irq irq;
    uint8_t rregs[16];
    uint8_t wregs[16];
    int32_t ti_size;  // bytes of the current transfer, negative toward the target
    uint32_t ti_rptr, ti_wptr;
    uint8_t ti_buf[ESP_BUF_SIZE];
    int sense;
    int dma;
    SCSIDevice *scsi_dev[ESP_MAX_DEVS];
    SCSIDevice *current_dev;
    uint8_t cmdbuf[ESP_BUF_SIZE];
    uint32_t cmdlen;
    uint32_t do_cmd;
    uint32_t dma_left;
    uint32_t dma_counter;
    uint8_t *async_buf;
    uint32_t async_len;
    espdma_memory_read_write *dma_memory_read;
    espdma_memory_read_write *dma_memory_write;
    void *dma_opaque;
};

ESPState *esp_init(uint64_t espaddr, int it_shift, espdma_memory_read_write *dma_memory_read,
                   espdma_memory_read_write *dma_memory_write, void *dma_opaque, gorf_irq irq,
                   gorf_irq *reset);
void esp_scsi_attach(ESPState *s, BlockDriverState *bd, int id);
