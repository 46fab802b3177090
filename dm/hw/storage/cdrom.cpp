// Table-of-contents replies of a single-track data CD.
#include "dm/hw/storage/cdrom.h"

#include <string.h>

#include <initializer_list>

// MSF counts 75 frames to the second and starts two seconds (150 frames) before LBA 0, so LBA 0
// becomes 0, 2, 0. LBA 256 becomes 406, which gives 0, 5, 31. The three bytes are plain binary,
// not BCD.
void lba_to_msf(uint8_t *buf, int lba)
{
    lba += 150;
    buf[0] = uint8_t(lba / (75 * 60));
    buf[1] = uint8_t((lba / 75) % 60);
    buf[2] = uint8_t(lba % 75);
}

int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track)
{
    // Start tracks 0 and 1 return track 1 and the lead-out; 0xAA returns the lead-out alone.
    if (start_track > 1 && start_track != 0xAA)
        return -1;
    uint8_t *q = buf + 2;
    *q++ = 1;
    *q++ = 1;
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = 0x14;
        *q++ = 1;
        *q++ = 0;
        if (msf) {
            *q++ = 0;
            lba_to_msf(q, 0);
            q += 3;
        } else {
            cpu_to_ube32(q, 0);
            q += 4;
        }
    }
    *q++ = 0;
    *q++ = 0x16;
    *q++ = 0xAA;
    *q++ = 0;
    if (msf) {
        *q++ = 0;
        lba_to_msf(q, nb_sectors);
        q += 3;
    } else {
        cpu_to_ube32(q, unsigned(nb_sectors));
        q += 4;
    }
    // The length field does not count its own two bytes: a reply with both descriptors is 20 bytes
    // long and stores 18.
    int len = int(q - buf);
    cpu_to_ube16(buf, unsigned(len - 2));
    return len;
}

static uint8_t *toc_raw_entry(uint8_t *q, int point)
{
    *q++ = 1;     // session
    *q++ = 0x14;  // data track
    *q++ = 0;     // track number
    *q++ = uint8_t(point);
    return q;
}

int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf, int)
{
    uint8_t *q = buf + 2;
    *q++ = 1;
    *q++ = 1;
    // Each raw entry takes 11 bytes, so the four of them and the 4-byte header make 48.
    for (int point : {0xA0, 0xA1}) {
        q = toc_raw_entry(q, point);
        memset(q, 0, 4);
        q += 4;
        *q++ = 1;
        *q++ = 0;
        *q++ = 0;
    }
    for (int point : {0xA2, 1}) {
        // Point 0xA2 is the lead-out and carries the disc's size; point 1 is the track itself,
        // which starts at LBA 0.
        int lba = point == 0xA2 ? nb_sectors : 0;
        q = toc_raw_entry(q, point);
        memset(q, 0, 3);
        q += 3;
        if (msf) {
            *q = 0;
            lba_to_msf(q + 1, lba);
        } else {
            cpu_to_ube32(q, unsigned(lba));
        }
        q += 4;
    }
    int len = int(q - buf);
    cpu_to_ube16(buf, unsigned(len - 2));
    return len;
}

int cdrom_toc_reply(int format, int nb_sectors, uint8_t *buf, int msf, int start_track)
{
    switch (format) {
    case 0:
        return cdrom_read_toc(nb_sectors, buf, msf, start_track);
    case 1:
        memset(buf, 0, 12);
        // The length again leaves out its own two bytes: 12 - 2 = 10.
        buf[1] = 0x0A;
        buf[2] = 0x01;
        buf[3] = 0x01;
        return 12;
    case 2:
        return cdrom_read_toc_raw(nb_sectors, buf, msf, start_track);
    default:
        return -1;
    }
}
