// The PC floppy disk controller: two drives, ISA DMA, a 512-byte FIFO and
// the command set of an enhanced controller.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

// Holds the register and command state of one controller with its two drives embedded in it, next
// to the calls that create it and report a drive's type. The structure is open to callers, so the
// tests read status and geometry straight from its fields.
struct BlockDriverState;
struct GORFTimer;

enum fdrive_type_t { FDRIVE_DRV_144 = 0, FDRIVE_DRV_288 = 1, FDRIVE_DRV_120 = 2, FDRIVE_DRV_NONE = 3 };
enum fdisk_type_t {
    FDRIVE_DISK_288 = 1,
    FDRIVE_DISK_144 = 2,
    FDRIVE_DISK_720 = 3,
    FDRIVE_DISK_USER = 4,
    FDRIVE_DISK_NONE = 5,
};
enum fdisk_flags_t { FDISK_DBL_SIDES = 0x01 };

struct fdrive_t {
    BlockDriverState *bs;
    fdrive_type_t drive;
    uint8_t perpendicular;
    uint8_t head;
    uint8_t track;
    uint8_t sect;
    uint8_t flags;
    uint8_t last_sect;
    uint8_t max_track;
    uint16_t bps;
    uint8_t ro;
};

struct fdctrl_t {
    uint8_t version;
    gorf_irq irq;
    int dma_chann;
    uint64_t io_base;
    GORFTimer *result_timer;
    uint8_t sra, srb, dor, tdr, dsr, msr;
    uint8_t cur_drv;
    uint8_t status0, status1, status2;
    uint8_t *fifo;
    // Position in fifo; the drive-specification test expects it to stay within 512 and to be back
    // at 0 once the command has ended.
    uint32_t data_pos;
    uint32_t data_len;
    uint8_t data_state;
    uint8_t data_dir;
    uint8_t eot;
    uint8_t timer0, timer1, precomp_trk, config, lock, pwrd;
    int sun4m;
    fdrive_t drives[2];
};

fdctrl_t *fdctrl_init(gorf_irq irq, int dma_chann, int mem_mapped, uint32_t io_base,
                      BlockDriverState **fds);
int fdctrl_get_drive_type(fdctrl_t *fdctrl, int drive_num);
