/*
 * Answers the commands a host sends to an SD card and keeps the card's state machine, status word
 * and registers. sd_do_command is the entry: it notes the state the command found, dispatches to
 * the plain or the application command set, and encodes the response type that comes back.
 * Commands that move data only set the state, the start and the offset for the transfer, some also
 * filling the data buffer. sd_reset builds everything from the drive and runs at creation, on CMD0
 * and when a medium is inserted.
 */
#include "dm/hw/bus/sd_status.h"

#include "dm/block/block.h"
#include "dm/cpu_record.h"
#include "dm/cutils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum sd_cmd_type_t { sd_none = -1, sd_bc = 0, sd_bcr, sd_ac, sd_adtc };
// sd_r0 means no response at all. sd_r1b is encoded exactly like sd_r1.
enum sd_rsp_type_t { sd_r0 = 0, sd_r1, sd_r2_i, sd_r2_s, sd_r3, sd_r6, sd_r7, sd_r1b = -1 };

// Command classes and types of the SD physical layer, by command number.
constexpr int8_t sd_cmd_class[64] = {
    0, 0, 0, 0, 0, 9, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0,    //  0-15
    2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 6, 6, 6, 6,     // 16-31
    5, 5, 10, 10, 10, 10, 5, 9, 9, 9, 7, 7, 7, 7, 7, 7,  // 32-47
    7, 7, 10, 7, 9, 9, 9, 8, 8, 10, 0, 0, 8, 8, 8, 8,   // 48-63
};
constexpr int8_t sd_cmd_type[64] = {
    sd_bc,   sd_none, sd_bcr,  sd_bcr,  sd_none, sd_none, sd_none, sd_ac,    //  0-7
    sd_bcr,  sd_ac,   sd_ac,   sd_adtc, sd_ac,   sd_ac,   sd_none, sd_ac,    //  8-15
    sd_ac,   sd_adtc, sd_adtc, sd_none, sd_none, sd_none, sd_none, sd_none,  // 16-23
    sd_adtc, sd_adtc, sd_adtc, sd_adtc, sd_ac,   sd_ac,   sd_adtc, sd_none,  // 24-31
    sd_ac,   sd_ac,   sd_none, sd_none, sd_none, sd_none, sd_ac,   sd_none,  // 32-39
    sd_none, sd_none, sd_adtc, sd_none, sd_none, sd_none, sd_none, sd_none,  // 40-47
    sd_none, sd_none, sd_none, sd_none, sd_none, sd_none, sd_none, sd_ac,    // 48-55
    sd_adtc, sd_none, sd_none, sd_none, sd_none, sd_none, sd_none, sd_none,  // 56-63
};

constexpr uint32_t ONE_GB = 1u << 30;

// Shifts one byte into the 7-bit remainder, top bit first. The bit leaving the remainder is
// combined with the message bit, and a 1 folds in the polynomial's low terms, 0x09. From crc 0,
// byte 0x01 does nothing for seven steps and gives 0x09 on the last.
uint8_t crc7_step(uint8_t crc, uint8_t byte)
{
    for (int bit = 7; bit >= 0; bit--) {
        int top = ((crc >> 6) & 1) ^ ((byte >> bit) & 1);
        crc = uint8_t((crc << 1) & 0x7F);
        if (top)
            crc ^= 0x09;
    }
    return crc;
}

void set_ocr(SDState *sd)
{
    sd->ocr = 0x80FFFF80;
}

void set_scr(SDState *sd)
{
    static const uint8_t scr[8] = {0x00, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(sd->scr, scr, sizeof scr);
}

void set_cid(SDState *sd)
{
    static const uint8_t cid[15] = {0xAA, 'X', 'Y', 'G',  'O',  'R',  'F', '!',
                                    0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x62};
    memcpy(sd->cid, cid, sizeof cid);
    // The checksum covers the 15 bytes before it, so it must come after the copy. It takes the
    // upper seven bits, and the lowest bit is always 1.
    sd->cid[15] = uint8_t((sd_crc7(sd->cid, 15) << 1) | 1);
}

void set_csd(SDState *sd)
{
    // The capacity in units of 256 KB, less one, as a 12-bit field spread over bytes 6 to 8: two
    // bits, eight bits, two bits. For 1 GB it is 4095, which makes those bytes 0xE3, 0xFF and
    // 0xFF. sd->size must therefore be set before this runs.
    uint32_t c = (sd->size >> 18) - 1;
    const uint8_t csd[15] = {0x00, 0x26, 0x00, 0x5A, 0x5F, 0x59,
                             uint8_t(0xE0 | ((c >> 10) & 3)), uint8_t((c >> 2) & 0xFF),
                             uint8_t(0x3F | ((c << 6) & 0xC0)),
                             0xFF, 0xDF, 0xFF, 0x92, 0x60, 0x00};
    memcpy(sd->csd, csd, sizeof csd);
    sd->csd[15] = uint8_t((sd_crc7(sd->csd, 15) << 1) | 1);
}

// Derives the mode from the state. It runs at the start of each command on a present card, so a
// command that changes the state leaves mode as it was until the next one.
void set_mode(SDState *sd)
{
    switch (sd->state) {
    case sd_inactive_state:
        sd->mode = sd_inactive;
        break;
    case sd_idle_state:
    case sd_ready_state:
    case sd_identification_state:
        sd->mode = sd_card_identification_mode;
        break;
    default:
        sd->mode = sd_data_transfer_mode;
        break;
    }
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A data transfer to the host begins; block reads check their range.
void start_read(SDState *sd, uint32_t start)
{
    sd->state = sd_sendingdata_state;
    sd->data_start = start;
    sd->data_offset = 0;
    // Summed in 64 bits, because a start of 0xFFFFFE00 plus 512 would wrap to 0 and pass. A bad
    // range only raises the status bit; the sending state is entered all the same.
    if (uint64_t(start) + uint32_t(sd->blk_len) > sd->size)
        sd->card_status |= ADDRESS_ERROR;
}

// A transfer of the card's own registers: no address is involved.
void start_register_read(SDState *sd)
{
    sd->state = sd_sendingdata_state;
    sd->data_start = 0;
    sd->data_offset = 0;
}

void start_receive(SDState *sd, uint32_t start)
{
    sd->state = sd_receivingdata_state;
    sd->data_start = start;
    sd->data_offset = 0;
}

// Handles six function groups, one nibble of the argument each, group 0 lowest. Bit 31 decides
// between switching and merely asking, and 0xF leaves a group unchanged. With 0x80FFFFF1 group 0
// becomes 1, the others stay, and bytes 14 to 16 of the reply are 0xF1, 0xFF and 0xFF.
void function_switch(SDState *sd, uint32_t arg)
{
    static const uint8_t head[14] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80,
                                     0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
    int set_mode_bit = arg >> 31;
    memset(sd->data, 0, 64);
    memcpy(sd->data, head, sizeof head);
    for (int i = 0; i < 6; i++) {
        int nibble = (arg >> (4 * i)) & 0x0F;
        if (set_mode_bit && nibble != 0x0F)
            sd->function_group[i] = nibble;
        // Two groups share a byte, so the nibbles are ORed in; this relies on the memset above.
        sd->data[14 + (i >> 1)] |= uint8_t(nibble << ((i & 1) * 4));
    }
}

void erase(SDState *sd)
{
    if (sd->csd[14] & CSD_WP_BITS) {
        sd->card_status |= WP_VIOLATION;
        return;
    }
    if (!sd->erase_start || !sd->erase_end) {
        sd->card_status |= ERASE_SEQ_ERROR;
        return;
    }
    // Only groups on the card: the range comes from the host.
    uint64_t first = sd->erase_start >> WPGROUP_SHIFT;
    uint64_t last = sd->erase_end >> WPGROUP_SHIFT;
    // Keeps the index below the end of wp_groups. A first group beyond last makes the loop run
    // zero times.
    if (last >= uint64_t(sd->wpgrps_size))
        last = uint64_t(sd->wpgrps_size) - 1;
    // Forgets the range, so another CMD38 needs a new CMD32 and CMD33 first.
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->csd[14] |= CSD_COPY;
    for (uint64_t group = first; group <= last; group++)
        if (sd->wp_groups[group])
            sd->card_status |= WP_ERASE_SKIP;
}

// Bit i stands for the i-th group counted from addr: if only the fourth of the 32 is protected,
// the result is 0x08.
uint32_t wpbits(SDState *sd, uint32_t addr)
{
    uint32_t ret = 0;
    // 64 bits wide, so that stepping up from a high address cannot wrap round to the first groups.
    uint64_t a = addr;
    for (int i = 0; i < 32; i++, a += uint64_t(1) << WPGROUP_SHIFT)
        if (sd_wp_protected(sd, a))
            ret |= 1u << i;
    return ret;
}

// A refused command: its message, the illegal-command bit, no response.
sd_rsp_type_t refuse(SDState *sd, const char *format, int cmd)
{
    fprintf(stderr, format, cmd);
    sd->card_status |= ILLEGAL_COMMAND;
    return sd_r0;
}

sd_rsp_type_t wrong_state(SDState *sd, int cmd)
{
    return refuse(sd, "SD: CMD%i in a wrong state\n", cmd);
}

sd_rsp_type_t bad_cmd(SDState *sd, int cmd)
{
    return refuse(sd, "SD: Unknown CMD%i\n", cmd);
}

sd_rsp_type_t unimplemented_spi(SDState *sd, int cmd)
{
    return refuse(sd, "SD: CMD%i not implemented in SPI mode\n", cmd);
}

// CMD7 toggles between paired states: a match moves standby to transfer and disconnect to
// programming, a mismatch moves back. A card deselected while programming thus waits in disconnect
// and resumes when selected again. When there is nothing to change the card stays silent.
sd_rsp_type_t select_card(SDState *sd, bool match)
{
    switch (sd->state) {
    case sd_standby_state:
        if (!match)
            return sd_r0;
        sd->state = sd_transfer_state;
        return sd_r1b;
    case sd_transfer_state:
    case sd_sendingdata_state:
        if (match)
            return sd_r0;
        sd->state = sd_standby_state;
        return sd_r1b;
    case sd_disconnect_state:
        if (!match)
            return sd_r0;
        sd->state = sd_programming_state;
        return sd_r1b;
    case sd_programming_state:
        if (match)
            return sd_r0;
        sd->state = sd_disconnect_state;
        return sd_r1b;
    default:
        return wrong_state(sd, 7);
    }
}

sd_rsp_type_t interface_condition(SDState *sd, uint32_t arg)
{
    if (sd->state != sd_idle_state)
        return wrong_state(sd, 8);
    sd->vhs = 0;
    uint32_t voltage = arg >> 8;
    // Accepts exactly one voltage bit, since v & (v - 1) is zero only for a power of two or zero.
    // Argument 0x1AA gives voltage 1 and is echoed whole; 0x3AA gives 3 and is turned down,
    // silently in SD mode and with a zero R7 in SPI mode.
    if (!voltage || (voltage & (voltage - 1)))
        return sd->spi ? sd_r7 : sd_r0;
    sd->vhs = arg;
    return sd_r7;
}

// In standby the register travels as a 16-byte response, and only the addressed card answers. An
// SPI card in the transfer state sends it as data instead, so it is copied to the data buffer and
// R1 is returned.
sd_rsp_type_t send_register(SDState *sd, int cmd, bool match)
{
    const uint8_t *reg = cmd == 9 ? sd->csd : sd->cid;
    if (sd->state == sd_standby_state) {
        if (!match)
            return sd_r0;
        return cmd == 9 ? sd_r2_s : sd_r2_i;
    }
    if (sd->state == sd_transfer_state && sd->spi) {
        memcpy(sd->data, reg, 16);
        start_register_read(sd);
        return sd_r1;
    }
    return wrong_state(sd, cmd);
}

sd_rsp_type_t start_write(SDState *sd, int cmd, uint32_t arg)
{
    if (sd->spi)
        return unimplemented_spi(sd, cmd);
    if (sd->state != sd_transfer_state)
        return wrong_state(sd, cmd);
    // The receiving state is entered before the checks, which only add status bits for the
    // response to carry.
    start_receive(sd, arg);
    // Starts the count that ACMD22 reports.
    sd->blk_written = 0;
    if (uint64_t(arg) + uint32_t(sd->blk_len) > sd->size)
        sd->card_status |= ADDRESS_ERROR;
    else if (sd_wp_protected(sd, arg))
        sd->card_status |= WP_VIOLATION;
    // These bits protect the whole card, whatever the group of the address says.
    if (sd->csd[14] & CSD_WP_BITS)
        sd->card_status |= WP_VIOLATION;
    return sd_r1;
}

sd_rsp_type_t set_write_protect(SDState *sd, int cmd, uint32_t arg)
{
    if (sd->state != sd_transfer_state)
        return wrong_state(sd, cmd);
    int group = sd_wp_group(sd, arg);
    if (group < 0) {
        sd->card_status |= ADDRESS_ERROR;
        return sd_r1b;
    }
    // CMD28 stores 1 and CMD29 stores 0, for the whole group that holds the address.
    sd->wp_groups[group] = cmd == 28;
    return sd_r1b;
}

// Commands accepted in the transfer state only, with what they do there.
sd_rsp_type_t transfer_command(SDState *sd, int cmd, uint32_t arg)
{
    if (sd->state != sd_transfer_state)
        return wrong_state(sd, cmd);
    switch (cmd) {
    case 11:
        start_read(sd, arg);
        return sd_r0;
    case 16:
        // The data buffer is 512 bytes, so a longer block is refused and the old length stays in
        // force.
        if (arg > 512)
            sd->card_status |= BLOCK_LEN_ERROR;
        else
            sd->blk_len = int(arg);
        return sd_r1;
    case 17:
    case 18:
        start_read(sd, arg);
        return sd_r1;
    case 26:
    case 27:
    case 42:
        start_receive(sd, 0);
        return sd_r1;
    case 30:
        put_le32(sd->data, wpbits(sd, arg));
        start_read(sd, arg);
        return sd_r1b;
    case 32:
        sd->erase_start = arg;
        return sd_r1;
    case 33:
        sd->erase_end = arg;
        return sd_r1;
    case 38:
        erase(sd);
        return sd_r1b;
    case 56:
        fprintf(stderr, "SD: GEN_CMD 0x%08x\n", arg);
        sd->data_offset = 0;
        // Bit 0 of the argument gives the direction: 1 means the card sends, 0 means it receives.
        sd->state = (arg & 1) ? sd_sendingdata_state : sd_receivingdata_state;
        return sd_r1;
    default:
        return bad_cmd(sd, cmd);
    }
}

sd_rsp_type_t sd_normal_command(SDState *sd, SDRequest req)
{
    int cmd = req.cmd;
    // Must come before the table lookups, which have 64 entries.
    if (cmd >= 64)
        return bad_cmd(sd, cmd);
    uint16_t rca = 0;
    // Only these two types are taken to carry a card address, in the upper half of the argument.
    // For the others rca is 0, which matches just a card that has no address yet.
    if (sd_cmd_type[cmd] == sd_ac || sd_cmd_type[cmd] == sd_adtc)
        rca = uint16_t(req.arg >> 16);
    bool match = rca == sd->rca;
    bool sd_only = cmd == 2 || cmd == 3 || cmd == 4 || cmd == 6 || cmd == 7 || cmd == 11 ||
                   cmd == 15 || cmd == 26;
    if (sd->spi && sd_only)
        return bad_cmd(sd, cmd);

    switch (cmd) {
    case 0:
        if (sd->state == sd_inactive_state)
            return wrong_state(sd, cmd);
        // Also drops the address and the write protection of the groups, as sd_reset rebuilds
        // both.
        sd_reset(sd, sd->bdrv);
        return sd->spi ? sd_r1 : sd_r0;
    case 1:
        if (!sd->spi)
            return bad_cmd(sd, cmd);
        sd->state = sd_transfer_state;
        return sd_r1;
    case 2:
        if (sd->state != sd_ready_state)
            return wrong_state(sd, cmd);
        sd->state = sd_identification_state;
        return sd_r2_i;
    case 3:
        if (sd->state != sd_identification_state && sd->state != sd_standby_state)
            return wrong_state(sd, cmd);
        sd->state = sd_standby_state;
        // Each CMD3 gives a new address: 0x4567 first after a reset, then 0x8ACE. The host then
        // selects the card with 0x45670000 as the argument of CMD7, and argument 0 deselects it.
        sd->rca = uint16_t(sd->rca + 0x4567);
        return sd_r6;
    case 4:
        return wrong_state(sd, cmd);
    case 6:
        if (sd->mode != sd_data_transfer_mode)
            return wrong_state(sd, cmd);
        function_switch(sd, req.arg);
        start_register_read(sd);
        return sd_r1;
    case 7:
        return select_card(sd, match);
    case 8:
        return interface_condition(sd, req.arg);
    case 9:
    case 10:
        return send_register(sd, cmd, match);
    case 12:
        if (sd->state != sd_sendingdata_state && sd->state != sd_receivingdata_state)
            return wrong_state(sd, cmd);
        sd->state = sd_transfer_state;
        return sd_r1b;
    case 13:
        if (sd->mode != sd_data_transfer_mode)
            return wrong_state(sd, cmd);
        return match ? sd_r1 : sd_r0;
    case 15:
        if (sd->mode != sd_data_transfer_mode)
            return wrong_state(sd, cmd);
        // From the inactive state even CMD0 is refused; inserting a medium resets the card.
        if (match)
            sd->state = sd_inactive_state;
        return sd_r0;
    case 24:
    case 25:
        return start_write(sd, cmd, req.arg);
    case 27:
    case 42:
        if (sd->spi)
            return unimplemented_spi(sd, cmd);
        return transfer_command(sd, cmd, req.arg);
    case 28:
    case 29:
        return set_write_protect(sd, cmd, req.arg);
    case 55:
        if (!match)
            return sd_r0;
        // Makes sd_do_command send the next command to sd_app_command. A card that is not
        // addressed stays silent and does not set it.
        sd->card_status |= APP_CMD;
        return sd_r1;
    case 58:
        // The SPI host reads the operating conditions with this one.
        if (!sd->spi)
            return bad_cmd(sd, cmd);
        return sd_r3;
    case 11:
    case 16:
    case 17:
    case 18:
    case 26:
    case 30:
    case 32:
    case 33:
    case 38:
    case 56:
        return transfer_command(sd, cmd, req.arg);
    default:
        return bad_cmd(sd, cmd);
    }
}

// Unlike refuse, this leaves card_status alone, so the illegal-command bit is not raised.
sd_rsp_type_t app_wrong_state(int cmd)
{
    fprintf(stderr, "SD: ACMD%i in a wrong state\n", cmd);
    return sd_r0;
}

sd_rsp_type_t sd_app_command(SDState *sd, SDRequest req)
{
    int cmd = req.cmd;
    bool transfer = sd->state == sd_transfer_state;
    switch (cmd) {
    case 6:
        if (!transfer)
            return app_wrong_state(cmd);
        // Puts the two low argument bits at the top of the first status byte and keeps its other
        // six. Argument 2 turns 0x00 into 0x80.
        sd->sd_status[0] = uint8_t((sd->sd_status[0] & 0x3F) | ((req.arg & 3) << 6));
        return sd_r1;
    case 13:
        if (!transfer)
            return app_wrong_state(cmd);
        start_register_read(sd);
        return sd_r1;
    case 22:
        if (!transfer)
            return app_wrong_state(cmd);
        put_le32(sd->data, uint32_t(sd->blk_written));
        start_register_read(sd);
        return sd_r1;
    case 23:
    case 42:
        return transfer ? sd_r1 : app_wrong_state(cmd);
    case 41:
        if (sd->spi) {
            sd->state = sd_transfer_state;
            return sd_r1;
        }
        if (sd->state != sd_idle_state)
            return app_wrong_state(cmd);
        // A zero argument only asks for the operating conditions, and the card stays idle.
        if (req.arg)
            sd->state = sd_ready_state;
        return sd_r3;
    case 51:
        if (!transfer)
            return app_wrong_state(cmd);
        start_register_read(sd);
        return sd_r1;
    default:
        // A number with no application meaning runs as the ordinary command of that number.
        return sd_normal_command(sd, req);
    }
}

// While the card is locked, classes 0 and 7 pass, along with CMD16 and CMD55: CMD42 is accepted,
// CMD17 is not. After CMD55 only ACMD41 does. APP_CMD can still be read from card_status here
// because sd_do_command clears it only after dispatching.
bool valid_while_locked(const SDState *sd, const SDRequest &req)
{
    int cmd = req.cmd;
    if (sd->card_status & APP_CMD)
        return cmd == 41;
    if (cmd >= 64)
        return false;
    return sd_cmd_class[cmd] == 0 || sd_cmd_class[cmd] == 7 || cmd == 16 || cmd == 55;
}

// The state field holds the state the command found; the CRC error is the
// previous command's.
void response_r1(SDState *sd, uint8_t *response, uint32_t last_status)
{
    uint32_t status = (sd->card_status & ~COM_CRC_ERROR) | (last_status & COM_CRC_ERROR);
    put_be32(response, status);
    // Must follow the copy into response: bits outside CARD_STATUS_KEPT are reported once and then
    // dropped.
    sd->card_status &= CARD_STATUS_KEPT;
}

void response_r6(SDState *sd, uint8_t *response)
{
    uint32_t cs = sd->card_status;
    // Squeezes the status into 16 bits: bits 23 and 22 move to 15 and 14, bit 19 moves to 13, and
    // bits 12 to 0 keep their places. The state field survives, so a card found in identification,
    // state 2, shows 0x0400 there.
    uint16_t status = uint16_t(((cs >> 8) & 0xC000) | ((cs >> 6) & 0x2000) | (cs & 0x1FFF));
    response[0] = uint8_t(sd->rca >> 8);
    response[1] = uint8_t(sd->rca);
    response[2] = uint8_t(status >> 8);
    response[3] = uint8_t(status);
}

}  // namespace

uint8_t sd_crc7(const uint8_t *message, int width)
{
    uint8_t crc = 0;
    for (int i = 0; i < width; i++)
        crc = crc7_step(crc, message[i]);
    return crc;
}

// Rebuilds the card from the drive, or as an empty one when bdrv is null. The SPI flag, the enable
// flag and the two callbacks are not touched, so they outlast a CMD0.
void sd_reset(SDState *sd, BlockDriverState *bdrv)
{
    uint64_t sectors = 0;
    if (bdrv)
        bdrv_get_geometry(bdrv, &sectors);
    uint64_t bytes = sectors << 9;
    sd->size = bytes <= ONE_GB ? uint32_t(bytes + 1) : ONE_GB;
    sd->state = sd_idle_state;
    sd->rca = 0x0000;
    set_ocr(sd);
    set_scr(sd);
    set_cid(sd);
    // Needs sd->size from above.
    set_csd(sd);
    sd->card_status = READY_FOR_DATA;
    memset(sd->sd_status, 0, sizeof sd->sd_status);
    sd->bdrv = bdrv;
    sd->wp_switch = bdrv ? bdrv_is_read_only(bdrv) : 0;
    gorf_free(sd->wp_groups);
    // The extra entry covers a partly filled last group; 1 GB in 2 MB groups gives 513.
    sd->wpgrps_size = int(sd->size >> WPGROUP_SHIFT) + 1;
    // Zeroed, so after a reset no group is protected.
    sd->wp_groups = static_cast<int *>(gorf_mallocz(sizeof(int) * size_t(sd->wpgrps_size)));
    if (!sd->wp_groups)
        hw_error("sd: out of memory");
    memset(sd->function_group, 0, sizeof sd->function_group);
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->pwd_len = 0;
    sd->blk_len = 512;
}

SDState *sd_init(BlockDriverState *bdrv, int is_spi)
{
    SDState *sd = static_cast<SDState *>(gorf_mallocz(sizeof(SDState)));
    void *buf = nullptr;
    if (!sd || posix_memalign(&buf, 512, 512))
        hw_error("sd: out of memory");
    sd->buf = static_cast<uint8_t *>(buf);
    sd->spi = is_spi;
    // Powered from the start: nothing else enables a card behind the adapter.
    sd->enable = 1;
    sd_reset(sd, bdrv);
    if (bdrv)
        bdrv_set_change_cb(bdrv, sd_cardchange, sd);
    return sd;
}

// Stores the lines and drives both at once, so the host need not wait for a change to learn the
// present state. Without a drive both go to 0.
void sd_set_cb(SDState *sd, gorf_irq readonly, gorf_irq insert)
{
    sd->readonly_cb = readonly;
    sd->inserted_cb = insert;
    gorf_set_irq(readonly, sd->bdrv ? bdrv_is_read_only(sd->bdrv) : 0);
    gorf_set_irq(insert, sd->bdrv ? bdrv_is_inserted(sd->bdrv) : 0);
}

void sd_cardchange(void *opaque)
{
    SDState *sd = static_cast<SDState *>(opaque);
    int inserted = bdrv_is_inserted(sd->bdrv);
    gorf_set_irq(sd->inserted_cb, inserted);
    // Removal only lowers the inserted line. A new medium may differ in size and protection, so
    // the card is reset first, which refreshes wp_switch for the line below.
    if (inserted) {
        sd_reset(sd, sd->bdrv);
        gorf_set_irq(sd->readonly_cb, sd->wp_switch);
    }
}

void sd_enable(SDState *sd, int enable)
{
    sd->enable = enable;
}

int sd_data_ready(SDState *sd)
{
    return sd->state == sd_sendingdata_state;
}

// Returns the response length, 0 when the card is absent or stays silent. The response buffer must
// hold 16 bytes, the length of the CID and CSD replies.
int sd_do_command(SDState *sd, SDRequest *req, uint8_t *response)
{
    if (!sd_card_present(sd))
        return 0;
    set_mode(sd);
    // Saved before the bits are cleared: the lock test, the choice of command set and the CRC bit
    // of R1 all look at what the previous command left.
    uint32_t last_status = sd->card_status;
    sd->card_status &= ~(ILLEGAL_COMMAND | COM_CRC_ERROR | CURRENT_STATE);
    // Recorded before dispatch, so the response shows the state the command found. The transfer
    // state, 4, becomes 0x800.
    sd->card_status |= uint32_t(sd->state & 0xF) << 9;

    if ((last_status & CARD_IS_LOCKED) && !valid_while_locked(sd, *req)) {
        sd->card_status |= ILLEGAL_COMMAND;
        fprintf(stderr, "SD: Card is locked\n");
        return 0;
    }
    sd_rsp_type_t rtype;
    if (last_status & APP_CMD) {
        rtype = sd_app_command(sd, *req);
        // The prefix counts for one command only; the next is ordinary again unless CMD55 is
        // repeated.
        sd->card_status &= ~APP_CMD;
    } else {
        rtype = sd_normal_command(sd, *req);
    }
    sd->current_cmd = req->cmd;

    int rsplen;
    switch (rtype) {
    case sd_r1:
    case sd_r1b:
        response_r1(sd, response, last_status);
        rsplen = 4;
        break;
    case sd_r2_i:
        memcpy(response, sd->cid, 16);
        rsplen = 16;
        break;
    case sd_r2_s:
        memcpy(response, sd->csd, 16);
        rsplen = 16;
        break;
    case sd_r3:
        put_be32(response, sd->ocr);
        rsplen = 4;
        break;
    case sd_r6:
        response_r6(sd, response);
        rsplen = 4;
        break;
    case sd_r7:
        put_be32(response, sd->vhs);
        rsplen = 4;
        break;
    default:
        rsplen = 0;
        break;
    }
    if (sd->card_status & ILLEGAL_COMMAND)
        rsplen = 0;
    return rsplen;
}
