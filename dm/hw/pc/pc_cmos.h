// The CMOS bytes the PC board writes for the guest firmware: memory sizes,
// boot order, floppy and hard-disk descriptions.
#pragma once

#include "dm/hw/pc/mc146818rtc.h"

#include <stdint.h>

// The board's RTC, target of every CMOS write of the board.
extern RTCState *rtc_state;

struct pc_disk_geometry {
    int cylinders;
    int heads;
    int secs;
    int translation;  // the drive's translation hint; 0 none
};

struct pc_cmos_config {
    uint64_t ram_size;
    const char *boot_device;
    int smp_cpus;
    int fd_bootchk;
    int fd_drive_type[2];             // the floppy controller's types; 3 = no drive
    const pc_disk_geometry *hd[4];    // IDE drives 0-3, null when absent
};

// The boot codes of up to three boot characters (missing positions 0).
// 0, or 1 for more than three characters, or 2 with *bad the first
// character without a code.
int boot_device_codes(const char *boot_device, int codes[3], char *bad);

// Writes the board's bytes into the RTC in table order; a bad boot string
// ends the process with its message.
void cmos_init(RTCState *s, const pc_cmos_config &config);

// Marks the CMOS for an S3 resume.
void cmos_set_s3_resume(void);
