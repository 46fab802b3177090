// SCSI targets as an initiator (a host adapter, a USB mass-storage device)
// sees them: a table of operations over one drive, serving it as a
// direct-access disk or, for a CD-ROM drive, as a CD-ROM with 2048-byte
// blocks. Data moves in chunks of at most SCSI_DMA_BUF_SIZE bytes through
// the target's buffer; progress and completion come back through the
// initiator's callback, possibly from inside the call that started them.
#pragma once

#include "dm/block/block.h"

#include <stdint.h>

enum scsi_reason {
    SCSI_REASON_DONE = 0,  // the command finished; argument = its status byte
    SCSI_REASON_DATA = 1,  // a chunk is ready, or the target wants one; argument = bytes
};

// Status bytes of a finished command. After CHECK CONDITION the sense data
// say why; REQUEST SENSE returns them.
enum {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK_CONDITION = 0x02,
};

constexpr int SCSI_DMA_BUF_SIZE = 131072;

typedef void (*scsi_completionfn)(void *opaque, int reason, uint32_t tag, uint32_t arg);

struct SCSIDeviceState;

struct SCSIDevice {
    SCSIDeviceState *state;
    // Cancels what is outstanding (without completions) and frees the target.
    void (*destroy)(SCSIDevice *d);
    // Starts a command: > 0 that many bytes go to the initiator, < 0 minus
    // the bytes the initiator sends, 0 no data phase.
    int32_t (*send_command)(SCSIDevice *d, uint32_t tag, const uint8_t *cdb, int lun);
    // Asks for the next chunk of a command that sends data to the initiator.
    void (*read_data)(SCSIDevice *d, uint32_t tag);
    // The buffer holds data for the target (0); 1 when no request has the tag.
    int (*write_data)(SCSIDevice *d, uint32_t tag);
    // Drops a request; no completion follows.
    void (*cancel_io)(SCSIDevice *d, uint32_t tag);
    // The request's transfer buffer, null when no request has the tag.
    uint8_t *(*get_buf)(SCSIDevice *d, uint32_t tag);
};

SCSIDevice *scsi_disk_init(BlockDriverState *bdrv, int tcq, scsi_completionfn completion,
                           void *opaque);
// The pass-through target is not offered: always null.
SCSIDevice *scsi_generic_init(BlockDriverState *bdrv, int tcq, scsi_completionfn completion,
                              void *opaque);
