// IDE drives: the task-file registers of a channel, programmed-I/O data
// windows and the ATA command interpreter (ide.cpp), ATAPI packet commands
// of CD-ROM drives (atapi.cpp) and the PIIX3 function with its bus-master
// DMA engine (piix_ide.cpp).
#pragma once

#include "dm/block/block.h"
#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct GORFFile;
struct GORFTimer;
struct PCIDevice;
struct PCIBus;
struct BMDMAState;
struct IDEState;

typedef void EndTransferFunc(IDEState *s);

enum {
    BUSY_STAT = 0x80,
    READY_STAT = 0x40,
    SEEK_STAT = 0x10,
    DRQ_STAT = 0x08,
    ERR_STAT = 0x01,
    ABRT_ERR = 0x04,
    IDE_CTRL_DISABLE_IRQ = 0x02,
    IDE_CTRL_RESET = 0x04,
};

// 256 sectors plus 4 bytes of slack.
constexpr int IDE_DMA_BUF_SECTORS = 256;
constexpr int IO_BUFFER_SIZE = IDE_DMA_BUF_SECTORS * 512 + 4;

struct IDEState {
    int is_cdrom;
    int is_cf;
    int cylinders, heads, sectors;
    int64_t nb_sectors;
    int mult_sectors;
    int identify_set;
    uint16_t identify_data[256];
    gorf_irq irq;
    PCIDevice *pci_dev;
    BMDMAState *bmdma;
    int drive_serial;
    uint8_t write_cache;
    uint8_t feature;
    uint8_t error;
    uint32_t nsector;
    uint8_t sector;
    uint8_t lcyl;
    uint8_t hcyl;
    uint8_t hob_feature;
    uint8_t hob_nsector;
    uint8_t hob_sector;
    uint8_t hob_lcyl;
    uint8_t hob_hcyl;
    uint8_t select;
    uint8_t status;
    uint8_t cmd;
    uint8_t lba48;
    IDEState *cur_drive;
    BlockDriverState *bs;
    uint8_t sense_key;
    uint8_t asc;
    int packet_transfer_size;
    int elementary_transfer_size;
    int io_buffer_index;
    int lba;
    int cd_sector_size;
    int atapi_dma;
    int io_buffer_size;
    int req_nb_sectors;
    EndTransferFunc *end_transfer_func;
    uint8_t *data_ptr;
    uint8_t *data_end;
    int data_from_host;  // the open window takes writes of the data port, not reads
    uint8_t *io_buffer;
    GORFTimer *sector_write_timer;
    uint32_t irq_count;
    uint8_t ext_error;
    uint32_t mdata_size;
    uint8_t *mdata_storage;
    int media_changed;
};

struct PCIIDEState;

struct BMDMAState {
    uint8_t cmd;
    uint8_t status;
    uint32_t addr;
    PCIIDEState *pci_dev;
    uint32_t cur_addr;
    uint32_t cur_prd_last;
    uint32_t cur_prd_addr;
    uint32_t cur_prd_len;
    IDEState *ide_if;
    BlockDriverCompletionFunc *dma_cb;
    BlockDriverAIOCB *aiocb;
};

enum { BM_STATUS_DMAING = 0x01, BM_STATUS_ERROR = 0x02, BM_STATUS_INT = 0x04 };
enum { BM_CMD_START = 0x01, BM_CMD_READ = 0x08 };

// Drive model (ide.cpp).
void ide_init2(IDEState *ide_state, BlockDriverState *hd0, BlockDriverState *hd1, gorf_irq irq);
// A channel's task file and data port at iobase (and its control port at
// iobase2 when not 0); the control port alone.
void ide_init_ioport(IDEState *ide_state, int iobase, int iobase2);
void ide_init_ctrl_port(IDEState *ide_state, int iobase2);
// A channel's registers for controllers that decode them their own way;
// opaque is the channel's first IDEState.
uint32_t ide_ioport_read(void *opaque, uint32_t addr);
void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_status_read(void *opaque, uint32_t addr);
void ide_cmd_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readw(void *opaque, uint32_t addr);
void ide_data_writew(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readl(void *opaque, uint32_t addr);
void ide_data_writel(void *opaque, uint32_t addr, uint32_t val);
void isa_ide_init(int iobase, int iobase2, gorf_irq irq, BlockDriverState *hd0,
                  BlockDriverState *hd1);
void ide_reset(IDEState *s);
void ide_save(GORFFile *f, IDEState *s);
void ide_load(GORFFile *f, IDEState *s, int version_id);
void ide_set_irq(IDEState *s);
void ide_abort_command(IDEState *s);
void ide_set_signature(IDEState *s);
int64_t ide_get_sector(IDEState *s);
void ide_set_sector(IDEState *s, int64_t sector_num);
// A window the guest reads through the data port.
void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func);
// A window the guest writes through the data port.
void ide_receive_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func);
void ide_transfer_stop(IDEState *s);
void padstr(char *str, const char *src, int len);
void padstr8(uint8_t *buf, int buf_size, const char *src);
// The drive's serial number, firmware and model strings into identify words.
void ide_identify_strings(IDEState *s, uint16_t *p, const char *model);
void put_le16(uint16_t *p, unsigned int v);

// CompactFlash cards (ide_cfata.cpp): their identify data, and the card
// commands; false for a command that is not one of them.
void ide_cfata_identify(IDEState *s);
bool ide_cfata_command(IDEState *s, uint8_t val);

// ATAPI (atapi.cpp).
void ide_atapi_cmd(IDEState *s);
void ide_atapi_cmd_reply_end(IDEState *s);
void ide_atapi_identify(IDEState *s);
void cdrom_change_cb(void *opaque);

// Bus-master DMA (piix_ide.cpp).
void ide_dma_start(IDEState *s, BlockDriverCompletionFunc *dma_cb);
void ide_dma_eot(BMDMAState *bm);
void ide_dma_error(IDEState *s);
// Moves io_buffer[io_buffer_index, io_buffer_size) along the PRD table;
// 0 when the table ended first.
int dma_buf_rw(BMDMAState *bm, int is_write);
void ide_read_dma_cb(void *opaque, int ret);
// The first thing every completion step does: the channel's drive, or null
// when the step no longer belongs to a transfer.
IDEState *bm_step_drive(BMDMAState *bm);
// A read for the channel's drive whose handle the channel keeps, also when
// the format completes it inside the call.
BlockDriverAIOCB *bmdma_aio_read(BMDMAState *bm, int64_t sector_num, uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb);
void ide_write_dma_cb(void *opaque, int ret);
void pci_piix3_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn, gorf_irq *pic);
void ide_unplug_harddisks(void);
void ide_unplug_aux_harddisks(void);

struct PCIIDEState;
extern PCIIDEState *principal_ide_controller;
