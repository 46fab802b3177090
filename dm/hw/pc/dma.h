// The two 8237 DMA controllers of the ISA bus: channels 0-3 (8-bit) and
// 4-7 (16-bit). Devices register a transfer handler on their channel, raise
// their request, and move the data from inside the handler.
#pragma once

typedef int (*DMA_transfer_handler)(void *opaque, int nchan, int dma_pos, int dma_len);

void DMA_init(int high_page_enable);
void DMA_register_channel(int nchan, DMA_transfer_handler transfer_handler, void *opaque);
int DMA_get_channel_mode(int nchan);
void DMA_hold_DREQ(int nchan);
void DMA_release_DREQ(int nchan);
void DMA_run(void);
int DMA_read_memory(int nchan, void *buf, int pos, int size);
int DMA_write_memory(int nchan, void *buf, int pos, int size);
void DMA_schedule(int nchan);
