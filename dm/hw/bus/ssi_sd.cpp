/*
 * Lets a host drive an SD card over a serial link in which each transferred byte returns one byte.
 * ssi_sd_xfer is a state machine: it collects a command and its argument, has run_command execute
 * them on the card and prepare the response, then hands that out and streams any data the card has
 * ready. Position, response and mode live in ssi_sd_state between calls, so bytes must arrive in
 * frame order.
 */
#include "dm/hw/bus/ssi_sd.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"

#include <stdio.h>
#include <string.h>

namespace {

// The first byte of a CMD12 frame: a read in progress stops at once.
constexpr int STOP_TRANSMISSION_TOKEN = 0x40 | 12;

int bit(uint32_t status, int n)
{
    return (status >> n) & 1;
}

// The SPI form of an R1 card status.
uint16_t spi_status(uint32_t status)
{
    // Card states below 4 count as idle. With state 0 and bit 22 set the result is 0x0500, so the
    // first response byte is 0x05.
    int state = (status >> 9) & 0x0F;
    uint16_t s = 0;
    s |= uint16_t((state < 4) << 8);
    s |= uint16_t(bit(status, 13) << 9);
    s |= uint16_t(bit(status, 22) << 10);
    s |= uint16_t(bit(status, 23) << 11);
    s |= uint16_t(bit(status, 28) << 12);
    s |= uint16_t(bit(status, 30) << 13);
    // From here on the bits fall into the low half, the second byte of a CMD13 response.
    s |= uint16_t(bit(status, 25) << 0);
    s |= uint16_t((bit(status, 24) | bit(status, 15)) << 1);
    s |= uint16_t(bit(status, 19) << 2);
    s |= uint16_t(bit(status, 20) << 3);
    s |= uint16_t(bit(status, 21) << 4);
    s |= uint16_t(bit(status, 26) << 5);
    s |= uint16_t(bit(status, 27) << 6);
    s |= uint16_t((bit(status, 31) | bit(status, 16)) << 7);
    return s;
}

void one_byte_response(ssi_sd_state *s, uint8_t value)
{
    // arglen counted the argument bytes received; from here on it is the length of the response.
    s->arglen = 1;
    s->response[0] = value;
}

void run_command(ssi_sd_state *s)
{
    SDRequest request;
    request.cmd = uint8_t(s->cmd);
    // The argument arrives with its highest byte first.
    request.arg = uint32_t(s->cmdarg[0]) << 24 | uint32_t(s->cmdarg[1]) << 16 |
                  uint32_t(s->cmdarg[2]) << 8 | s->cmdarg[3];
    uint8_t longresp[16];
    int n = sd_do_command(s->sd, &request, longresp);
    if (n <= 0) {
        one_byte_response(s, 0x04);  // illegal command
    } else if (s->cmd == 58) {
        // One status byte and the four bytes that the card returned.
        s->arglen = 5;
        s->response[0] = 0x01;
        memcpy(s->response + 1, longresp, 4);
    } else if (n != 4) {
        fprintf(stderr, "ssi_sd: error: Unexpected response to cmd %d\n", s->cmd);
        one_byte_response(s, 0x04);
    } else {
        uint32_t cardstatus = uint32_t(longresp[0]) << 24 | uint32_t(longresp[1]) << 16 |
                              uint32_t(longresp[2]) << 8 | longresp[3];
        uint16_t status = spi_status(cardstatus);
        s->response[0] = uint8_t(status >> 8);
        // Other commands than 13 send only the first byte, so anything set in the second is
        // signalled there by 0x40. Card status bit 26, for example, gives 0x20 in the second byte
        // and 0x40 in the first.
        if (status & 0xFF)
            s->response[0] |= 0x40;
        s->response[1] = uint8_t(status);
        s->arglen = s->cmd == 13 ? 2 : 1;
    }
    s->mode = SSI_SD_RESPONSE;
    s->response_pos = 0;
}

}  // namespace

ssi_sd_state *ssi_sd_init(BlockDriverState *bdrv)
{
    ssi_sd_state *s = static_cast<ssi_sd_state *>(gorf_mallocz(sizeof(ssi_sd_state)));
    if (!s)
        hw_error("ssi_sd: out of memory");
    s->mode = SSI_SD_CMD;
    s->sd = sd_init(bdrv, 1);
    return s;
}

int ssi_sd_xfer(void *opaque, int val)
{
    ssi_sd_state *s = static_cast<ssi_sd_state *>(opaque);
    // This runs before the switch so that the same byte is then taken as a command: 0x4C & 0x3F is
    // 12. While data is read, other bytes from the host are ignored.
    if (s->mode == SSI_SD_DATA_READ && val == STOP_TRANSMISSION_TOKEN) {
        s->mode = SSI_SD_CMD;
        s->stopping = 1;
    }
    switch (s->mode) {
    case SSI_SD_CMD:
        // The host sends 0xFF just to clock the link, so it does not start a command.
        if (val == 0xFF)
            return 0xFF;
        // Drops the two frame bits: 0x51 becomes command 17.
        s->cmd = val & 0x3F;
        s->mode = SSI_SD_CMDARG;
        s->arglen = 0;
        return 0xFF;
    case SSI_SD_CMDARG:
        // The byte after the argument (the frame's CRC) runs the command.
        if (s->arglen < 4)
            s->cmdarg[s->arglen++] = uint8_t(val);
        else
            run_command(s);
        return 0xFF;
    case SSI_SD_RESPONSE:
        // A stopped read puts one filler byte before the response.
        if (s->stopping) {
            s->stopping = 0;
            return 0xFF;
        }
        if (s->response_pos < s->arglen)
            return s->response[s->response_pos++];
        // Reached one transfer after the last response byte. It returns 0xFF and decides whether a
        // data block follows.
        s->mode = sd_data_ready(s->sd) ? SSI_SD_DATA_START : SSI_SD_CMD;
        return 0xFF;
    case SSI_SD_DATA_START:
        s->mode = SSI_SD_DATA_READ;
        // The start token that tells the host that data begins with the next byte.
        return 0xFE;
    case SSI_SD_DATA_READ: {
        int value = sd_read_data(s->sd);
        // Checked after the read, so the last byte is still returned before the next transfer is
        // taken as a command.
        if (!sd_data_ready(s->sd))
            s->mode = SSI_SD_CMD;
        return value;
    }
    }
    return 0xFF;
}
