/*
 * Fills the RTC's CMOS with the description of the machine that the firmware reads at boot.
 * Everything comes from the pc_cmos_config passed to cmos_init, so no device but the RTC has to
 * exist. Checking the boot string is kept apart in boot_device_codes, which only reports, while
 * cmos_init prints the message and exits. The S3 mark alone goes through the global rtc_state.
 */
#include "dm/hw/pc/pc_cmos.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

RTCState *rtc_state;

namespace {

int boot_device2nibble(char boot_device)
{
    switch (boot_device) {
    case 'a':
    case 'b':
        return 0x01;  // floppy
    case 'c':
        return 0x02;  // hard disk
    case 'd':
        return 0x03;  // CD-ROM
    case 'n':
        return 0x04;  // network
    }
    return 0;
}

int cmos_get_fd_drive_type(int fd0)
{
    switch (fd0) {
    case 0:
        return 4;  // 1.44 MB
    case 1:
        return 5;  // 2.88 MB
    case 2:
        return 2;  // 1.2 MB
    }
    return 0;
}

void cmos_init_hd(RTCState *s, int type_ofs, int info_ofs, const pc_disk_geometry &g)
{
    rtc_set_memory(s, type_ofs, 47);
    // The values are masked when written, so cylinders can stand here unsplit: 520 is 0x208 and
    // gives 0x08, then 0x02.
    const int bytes[9] = {g.cylinders,  g.cylinders >> 8, g.heads,         0xFF, 0xFF,
                          g.heads > 8 ? 0xC8 : 0xC0, g.cylinders, g.cylinders >> 8, g.secs};
    for (int i = 0; i < 9; ++i)
        rtc_set_memory(s, info_ofs + i, bytes[i] & 0xFF);
}

int translation_bits(const pc_disk_geometry &g)
{
    // Hints are one higher than the two-bit code, so hint 3 gives 2; the mask keeps a drive from
    // spilling into its neighbour's bits.
    if (g.translation)
        return (g.translation - 1) & 3;
    return (g.cylinders > 1024 || g.heads > 16 || g.secs > 63) ? 1 : 0;
}

void set_pair(RTCState *s, int offset, unsigned value)
{
    rtc_set_memory(s, offset, int(value & 0xFF));
    rtc_set_memory(s, offset + 1, int((value >> 8) & 0xFF));
}

}  // namespace

// On result 1 codes is left untouched. On result 2 the entries after the bad character are not
// set, so use codes only after 0.
int boot_device_codes(const char *boot_device, int codes[3], char *bad)
{
    int n = int(strlen(boot_device));
    if (n > 3)
        return 1;
    for (int i = 0; i < 3; ++i) {
        codes[i] = 0;
        if (i < n) {
            codes[i] = boot_device2nibble(boot_device[i]);
            if (!codes[i]) {
                *bad = boot_device[i];
                return 2;
            }
        }
    }
    return 0;
}

void cmos_init(RTCState *s, const pc_cmos_config &c)
{
    // For 0xF0000000 bytes this leaves 0xE0000000 below and 0x10000000 above, which makes 0x5B and
    // 0x5C 0x00 and 0x10.
    uint64_t below_4g = c.ram_size >= 0xE0000000ull ? 0xE0000000ull : c.ram_size;
    uint64_t above_4g = c.ram_size - below_4g;

    set_pair(s, 0x15, 640);

    uint64_t extended_kb = below_4g / 1024 - 1024;
    if (extended_kb > 65535)
        extended_kb = 65535;
    set_pair(s, 0x17, unsigned(extended_kb));
    set_pair(s, 0x30, unsigned(extended_kb));

    if (above_4g) {
        rtc_set_memory(s, 0x5B, int((above_4g >> 16) & 0xFF));
        rtc_set_memory(s, 0x5C, int((above_4g >> 24) & 0xFF));
        rtc_set_memory(s, 0x5D, 0);
    }

    // Stays 0 up to 16 MB, where the subtraction would otherwise wrap; 32 MB gives 512 - 256 = 256
    // blocks.
    uint64_t blocks = 0;
    if (below_4g > 16 * 1024 * 1024)
        blocks = below_4g / 65536 - 256;
    if (blocks > 65535)
        blocks = 65535;
    set_pair(s, 0x34, unsigned(blocks));

    rtc_set_memory(s, 0x5F, c.smp_cpus - 1);

    int codes[3];
    char bad = 0;
    // Result 0 matches no case and goes on to the writes; the memory bytes are already in the RTC
    // when a bad string ends the process.
    switch (boot_device_codes(c.boot_device, codes, &bad)) {
    case 1:
        fprintf(stderr, "Too many boot devices for PC\n");
        exit(1);
    case 2:
        fprintf(stderr, "Invalid boot device for PC: '%c'\n", bad);
        exit(1);
    }
    rtc_set_memory(s, 0x3D, codes[0] | (codes[1] << 4));
    rtc_set_memory(s, 0x38, (codes[2] << 4) | (c.fd_bootchk ? 0x0 : 0x1));

    int fd0 = cmos_get_fd_drive_type(c.fd_drive_type[0]);
    int fd1 = cmos_get_fd_drive_type(c.fd_drive_type[1]);
    rtc_set_memory(s, 0x10, (fd0 << 4) | fd1);

    // Type 3 means no drive, so types below it count as present.
    int nb = (c.fd_drive_type[0] < 3) + (c.fd_drive_type[1] < 3);
    int equipment = 0x06;  // coprocessor and pointing device
    if (nb == 1)
        equipment |= 0x01;
    else if (nb == 2)
        equipment |= 0x41;
    rtc_set_memory(s, 0x14, equipment);

    rtc_set_memory(s, 0x12, (c.hd[0] ? 0xF0 : 0) | (c.hd[1] ? 0x0F : 0));
    if (c.hd[0])
        cmos_init_hd(s, 0x19, 0x1B, *c.hd[0]);
    if (c.hd[1])
        cmos_init_hd(s, 0x1A, 0x24, *c.hd[1]);

    int translation = 0;
    for (int i = 0; i < 4; ++i)
        if (c.hd[i])
            translation |= translation_bits(*c.hd[i]) << (2 * i);
    rtc_set_memory(s, 0x39, translation);
}

void cmos_set_s3_resume(void)
{
    // Without an RTC there is nothing to mark and the call returns quietly.
    if (rtc_state)
        rtc_set_memory(rtc_state, 0x0F, 0xFE);
}
