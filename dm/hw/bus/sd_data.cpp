// The SD card's data path: bytes the host writes and reads for the command
// in progress, the block access behind them and the lock command.
#include "dm/hw/bus/sd_status.h"

#include "dm/block/block.h"

#include <stdio.h>
#include <string.h>

namespace {

enum { LOCK_SET_PWD = 1, LOCK_CLR_PWD = 2, LOCK_LOCK = 4, LOCK_ERASE = 8 };

// Both data functions test this before touching a byte. While either bit is set, written bytes are
// dropped and reads give 0, and the card's state stays as it was.
bool transfer_stopped(const SDState *sd)
{
    return sd->card_status & (ADDRESS_ERROR | WP_VIOLATION);
}

// Bit 0x10 is the temporary write protection; with the permanent bit 0x20 set, lock_command
// refuses before coming here. Zeroing pwd_len is enough to drop the password, since pwd counts
// only up to that length.
void force_erase(SDState *sd)
{
    for (int i = 0; i < sd->wpgrps_size; i++)
        sd->wp_groups[i] = 0;
    sd->csd[14] &= uint8_t(~0x10);
    sd->card_status &= ~CARD_IS_LOCKED;
    sd->pwd_len = 0;
    fprintf(stderr, "SD: Card force-erased by CMD42\n");
}

// The block holds the flags, the length of the passwords and the stored
// password followed by any new one. Unlocking and clearing carry exactly
// the stored password.
void lock_command(SDState *sd)
{
    int flags = sd->data[0];
    int locked = (sd->card_status & CARD_IS_LOCKED) != 0;
    if (flags & LOCK_ERASE) {
        // A forced erase needs a locked card, a block of exactly one byte with no other flag in
        // it, the write-protect switch off and no permanent protection. Otherwise only the failure
        // bit changes.
        if (!locked || sd->blk_len != 1 || (flags & ~LOCK_ERASE) || sd->wp_switch ||
            (sd->csd[14] & 0x20))
            sd->card_status |= LOCK_UNLOCK_FAILED;
        else
            force_erase(sd);
        return;
    }
    // A one-byte block carries no length, so data[1] would be left over from earlier. Taking 0
    // makes the size check below refuse the block.
    int pwd_len = sd->blk_len > 1 ? sd->data[1] : 0;
    // The stored password must come first and match; what follows it is the new one, at most 16
    // bytes. With abcd stored, abcdxy has length 6 and needs a block of at least 8 bytes.
    if (sd->blk_len < pwd_len + 2 || pwd_len < sd->pwd_len || pwd_len > sd->pwd_len + 16 ||
        memcmp(sd->pwd, sd->data + 2, size_t(sd->pwd_len))) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    int set = flags & LOCK_SET_PWD, clear = flags & LOCK_CLR_PWD, lock = (flags & LOCK_LOCK) != 0;
    int new_len = pwd_len - sd->pwd_len;
    // Refused are new bytes without the set flag, clearing combined with setting or locking,
    // locking with neither a stored password nor the set flag, and a plain lock or unlock that
    // would change nothing.
    if ((new_len && !set) || (clear && (set || lock)) || (lock && !sd->pwd_len && !set) ||
        (!set && !clear && lock == locked)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (set) {
        // pwd_len must still be the old length here, as it tells where the new password starts:
        // with 4 bytes stored and 6 sent, 2 bytes are copied from data + 6.
        memmove(sd->pwd, sd->data + 2 + sd->pwd_len, size_t(new_len));
        sd->pwd_len = new_len;
    }
    if (clear)
        sd->pwd_len = 0;
    // Without the lock flag the card ends up unlocked, so setting or clearing a password on a
    // locked card also opens it.
    if (lock)
        sd->card_status |= CARD_IS_LOCKED;
    else
        sd->card_status &= ~CARD_IS_LOCKED;
}

void program_cid(SDState *sd)
{
    if (memcmp(sd->cid, sd->data, sizeof sd->cid)) {
        sd->card_status |= CID_CSD_OVERWRITE;
        return;
    }
    for (size_t i = 0; i < sizeof sd->cid; i++)
        sd->cid[i] &= sd->data[i];
}

void program_csd(SDState *sd)
{
    static const uint8_t rw_mask[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFE};
    // Bits 0x40 and 0x20 can be set but not taken back: a card with 0x40 in byte 14 refuses a
    // block whose byte 14 is 0x00.
    bool refused = (sd->csd[14] & ~sd->data[14] & 0x60) != 0;
    // The mask forces the writable bits to one on both sides, so only the others are compared.
    // Bytes 0 to 13 have no writable bits and must match exactly.
    for (int i = 0; i < 16; i++)
        if ((sd->csd[i] | rw_mask[i]) != (sd->data[i] | rw_mask[i]))
            refused = true;
    if (refused) {
        sd->card_status |= CID_CSD_OVERWRITE;
        return;
    }
    // Writable bits take the host's value. For byte 14, stored 0x10 and sent 0x00 give (0x10 |
    // 0xFC) & 0x00 = 0, which lifts the temporary protection.
    for (int i = 0; i < 16; i++)
        sd->csd[i] = uint8_t((sd->csd[i] | rw_mask[i]) & sd->data[i]);
}

// The caller has set the programming state. Only a next block that fits the card and starts in an
// unprotected group puts it back to receiving; otherwise the card stays in programming with an
// error bit set.
void write_multiple_block(SDState *sd)
{
    sd_blk_write(sd, sd->data_start, uint32_t(sd->blk_len));
    sd->blk_written++;
    sd->data_offset = 0;
    sd->data_start += uint32_t(sd->blk_len);
    // The sum is made in 64 bits, so a start near 4 GB cannot wrap to a small number and pass the
    // check.
    uint64_t next = sd->data_start;
    if (next + uint32_t(sd->blk_len) > sd->size) {
        sd->card_status |= ADDRESS_ERROR;
        return;
    }
    if (sd_wp_protected(sd, next)) {
        sd->card_status |= WP_VIOLATION;
        return;
    }
    sd->csd[14] |= CSD_COPY;
    sd->state = sd_receivingdata_state;
}

// A block of the card's own registers or status read byte by byte.
uint8_t read_fixed(SDState *sd, const uint8_t *from, uint32_t length)
{
    uint8_t value = from[sd->data_offset++];
    if (sd->data_offset >= length)
        sd->state = sd_transfer_state;
    return value;
}

// The block is fetched when its first byte is asked for. A single read ends in the transfer state
// after the last byte, while an open-ended one moves on to the next block and keeps sending.
uint8_t read_block(SDState *sd, bool until_stop)
{
    uint32_t len = uint32_t(sd->blk_len);
    if (sd->data_offset == 0)
        sd_blk_read(sd, sd->data_start, len);
    uint8_t value = sd->data[sd->data_offset++];
    if (sd->data_offset < len)
        return value;
    if (!until_stop) {
        sd->state = sd_transfer_state;
        return value;
    }
    sd->data_start += len;
    sd->data_offset = 0;
    if (uint64_t(sd->data_start) + len > sd->size)
        sd->card_status |= ADDRESS_ERROR;
    return value;
}

// The part of `len` bytes from `addr` that lies in its first sector.
uint32_t first_part(uint64_t addr, uint32_t len)
{
    // For address 470 and length 100 the room is 42 bytes, which leaves 58 for the next sector.
    uint32_t room = 512 - uint32_t(addr & 511);
    return len < room ? len : room;
}

}  // namespace

// Block access stays on the card: the address error that the command
// reported has been cleared by its response by the time data moves.
void sd_blk_read(SDState *sd, uint64_t addr, uint32_t len)
{
    if (addr + len > sd->size) {
        memset(sd->data, 0, len);
        return;
    }
    uint32_t head = first_part(addr, len);
    int64_t sector = int64_t(addr >> 9);
    if (bdrv_read(sd->bdrv, sector, sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        return;
    }
    memcpy(sd->data, sd->buf + (addr & 511), head);
    if (head == len)
        return;
    if (bdrv_read(sd->bdrv, sector + 1, sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        return;
    }
    memcpy(sd->data + head, sd->buf, len - head);
}

// Writes also honour the protection that the command's response reported.
void sd_blk_write(SDState *sd, uint64_t addr, uint32_t len)
{
    if (addr + len > sd->size) {
        sd->card_status |= ADDRESS_ERROR;
        return;
    }
    if (sd_wp_protected(sd, addr) || (sd->csd[14] & CSD_WP_BITS)) {
        sd->card_status |= WP_VIOLATION;
        return;
    }
    uint32_t head = first_part(addr, len);
    int64_t sector = int64_t(addr >> 9);
    const uint8_t *from = sd->data;
    uint32_t offset = uint32_t(addr & 511), part = head;
    // The second round starts at offset 0 with what the first sector did not take; a block within
    // one sector leaves part at 0 and ends the loop early.
    for (int i = 0; i < 2 && part; i++) {
        // Only whole sectors are written, so the old contents are read first to preserve the bytes
        // around the part.
        if (bdrv_read(sd->bdrv, sector + i, sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_write: read error on host side\n");
            return;
        }
        memcpy(sd->buf + offset, from, part);
        if (bdrv_write(sd->bdrv, sector + i, sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_write: write error on host side\n");
            return;
        }
        from += part;
        offset = 0;
        part = len - head;
    }
}

void sd_write_data(SDState *sd, uint8_t value)
{
    if (!sd_card_present(sd))
        return;
    if (sd->state != sd_receivingdata_state) {
        fprintf(stderr, "sd_write_data: not in Receiving-Data state\n");
        return;
    }
    if (transfer_stopped(sd))
        return;
    if (sd->data_offset < sizeof sd->data)
        sd->data[sd->data_offset++] = value;
    uint32_t count = sd->data_offset;
    uint32_t block = uint32_t(sd->blk_len);
    switch (sd->current_cmd) {
    case 24:
        if (count >= block) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, block);
            sd->blk_written++;
            sd->csd[14] |= CSD_COPY;
            sd->state = sd_transfer_state;
        }
        break;
    case 25:
        if (count >= block) {
            sd->state = sd_programming_state;
            write_multiple_block(sd);
        }
        break;
    case 26:
        // The two registers are complete at their own size, whatever block length the host has
        // set.
        if (count >= sizeof sd->cid) {
            program_cid(sd);
            sd->state = sd_transfer_state;
        }
        break;
    case 27:
        if (count >= sizeof sd->csd) {
            program_csd(sd);
            sd->state = sd_transfer_state;
        }
        break;
    case 42:
        if (count >= block) {
            lock_command(sd);
            sd->state = sd_transfer_state;
        }
        break;
    // The block is accepted and dropped; nothing reaches the drive.
    case 56:
        if (count >= block)
            sd->state = sd_transfer_state;
        break;
    default:
        fprintf(stderr, "sd_write_data: unknown command\n");
        break;
    }
}

uint8_t sd_read_data(SDState *sd)
{
    if (!sd_card_present(sd))
        return 0x00;
    if (sd->state != sd_sendingdata_state) {
        fprintf(stderr, "sd_read_data: not in Sending-Data state\n");
        return 0x00;
    }
    if (transfer_stopped(sd))
        return 0x00;
    switch (sd->current_cmd) {
    case 6:
        return read_fixed(sd, sd->data, 64);
    case 9:
    case 10:
        return read_fixed(sd, sd->data, 16);
    case 13:
        return read_fixed(sd, sd->sd_status, sizeof sd->sd_status);
    case 22:
    case 30:
        return read_fixed(sd, sd->data, 4);
    case 51:
        return read_fixed(sd, sd->scr, sizeof sd->scr);
    case 17:
        return read_block(sd, false);
    case 11:
    case 18:
        return read_block(sd, true);
    case 56:
        if (sd->data_offset == 0)
            memset(sd->data, 0xEC, size_t(sd->blk_len));
        return read_fixed(sd, sd->data, uint32_t(sd->blk_len));
    default:
        fprintf(stderr, "sd_read_data: unknown command\n");
        return 0x00;
    }
}
