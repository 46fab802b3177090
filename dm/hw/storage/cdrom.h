// What the ATAPI drive and the SCSI CD-ROM target share: sense keys and
// additional sense codes, the big-endian fields of command blocks and the
// table-of-contents replies of a single-track data CD.
#pragma once

#include <stdint.h>

enum {
    SENSE_NONE = 0,
    SENSE_NOT_READY = 2,
    SENSE_MEDIUM_ERROR = 3,
    SENSE_HARDWARE_ERROR = 4,
    SENSE_ILLEGAL_REQUEST = 5,
    SENSE_UNIT_ATTENTION = 6,
};
enum {
    ASC_NONE = 0x00,
    ASC_WRITE_ERROR = 0x0C,
    ASC_UNRECOVERED_READ_ERROR = 0x11,
    ASC_ILLEGAL_OPCODE = 0x20,
    ASC_LOGICAL_BLOCK_OOR = 0x21,
    ASC_INV_FIELD_IN_CMD_PACKET = 0x24,
    ASC_LUN_NOT_SUPPORTED = 0x25,
    ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28,
    ASC_INCOMPATIBLE_FORMAT = 0x30,
    ASC_SAVING_PARAMETERS_NOT_SUPPORTED = 0x39,
    ASC_MEDIUM_NOT_PRESENT = 0x3A,
};

inline void cpu_to_ube16(uint8_t *buf, unsigned val)
{
    buf[0] = uint8_t(val >> 8);
    buf[1] = uint8_t(val);
}

inline void cpu_to_ube32(uint8_t *buf, unsigned val)
{
    buf[0] = uint8_t(val >> 24);
    buf[1] = uint8_t(val >> 16);
    buf[2] = uint8_t(val >> 8);
    buf[3] = uint8_t(val);
}

inline unsigned ube16_to_cpu(const uint8_t *buf)
{
    return (buf[0] << 8) | buf[1];
}

inline unsigned ube32_to_cpu(const uint8_t *buf)
{
    return (unsigned(buf[0]) << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3];
}

void lba_to_msf(uint8_t *buf, int lba);
// The TOC of formats 0 and 2 into buf; its length, or -1 for a start track
// the disc does not have.
int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track);
int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf, int session_num);
// READ TOC of format 0 (tracks), 1 (sessions) or 2 (raw); its length, or
// -1 for another format or a start track the disc does not have.
int cdrom_toc_reply(int format, int nb_sectors, uint8_t *buf, int msf, int start_track);
