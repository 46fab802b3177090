// The RTL8139's 93C46 as its Cfg9346 register drives it: read commands
// only, so the guest cannot change the words.
#include "dm/hw/net/rtl8139.h"

#include "dm/savevm.h"

namespace {

// Runs once per rising clock edge while the chip is selected. The tick counts edges within the
// current mode, so each change of mode sets it back or leaves it unused.
void prom9346_shift_clock(EEprom9346 *e)
{
    int bit = e->eedi ? 1 : 0;
    ++e->tick;
    switch (e->mode) {
    case Chip9346_enter_command_mode:
        // Zeros before the start bit are skipped. The start bit itself is not shifted in, so the
        // first opcode bit arrives at tick 1.
        if (bit) {
            e->mode = Chip9346_read_command;
            e->tick = 0;
            e->input = 0;
        }
        break;
    case Chip9346_read_command:
        e->input = uint16_t((e->input << 1) | bit);
        if (e->tick == 8) {
            // Eight bits are in: two of opcode, then six of address. The bits 10 000111 make 0x87,
            // which is command 2 at address 7.
            int command = (e->input >> 6) & 3;
            uint8_t address = e->input & 0x3F;
            if (command == 2) {
                e->address = address;
                e->output = e->contents[address];
                // The data line reads 0 until the next clock brings out the first data bit.
                e->eedo = 0;
                e->tick = 0;
                e->mode = Chip9346_data_read;
            } else if (command == 1) {
                // Command 1 only notes its address. Idle mode then ignores clocks until chip
                // select rises again, so the contents stay as they are.
                e->address = address;
                e->input = 0;
                e->tick = 0;
                e->mode = Chip9346_none;
            } else {
                e->mode = Chip9346_none;
            }
        }
        break;
    case Chip9346_data_read:
        // The highest bit goes out first: 0x8129 puts 1 on the line and leaves 0x0252 to shift.
        e->eedo = (e->output >> 15) & 1;
        e->output = uint16_t(e->output << 1);
        if (e->tick == 16) {
            // Ready for the next read without a chip-select cycle.
            e->mode = Chip9346_enter_command_mode;
            e->input = 0;
            e->tick = 0;
        }
        break;
    default:
        break;
    }
}

}  // namespace

void prom9346_set_wire(RTL8139State *s, int eecs, int eesk, int eedi)
{
    EEprom9346 *e = &s->eeprom;
    uint8_t old_eecs = e->eecs;
    uint8_t old_eesk = e->eesk;
    // The old levels are saved above because edges are found by comparing them with the new ones.
    // The data input must be stored before the shift, which samples it.
    e->eecs = uint8_t(eecs);
    e->eesk = uint8_t(eesk);
    e->eedi = uint8_t(eedi);
    if (!old_eecs && eecs) {
        e->tick = 0;
        e->input = 0;
        e->output = 0;
        e->mode = Chip9346_enter_command_mode;
    }
    // The clock level is remembered even while deselected, so a clock already high at selection
    // does not count as an edge.
    if (!eecs)
        return;
    if (!old_eesk && eesk)
        prom9346_shift_clock(e);
}

int prom9346_get_wire(const RTL8139State *s)
{
    return s->eeprom.eecs && s->eeprom.eedo;
}

void prom9346_reset(RTL8139State *s)
{
    uint16_t *words = s->eeprom.contents;
    words[0] = 0x8129;
    words[1] = 0x10EC;
    words[2] = 0x8139;
    // The lower-numbered byte goes in the low half: an address starting 52:54 makes word 7 0x5452.
    for (int i = 0; i < 3; ++i)
        words[7 + i] = uint16_t(s->macaddr[2 * i] | s->macaddr[2 * i + 1] << 8);
}

// The field order and widths are the saved format, and prom9346_load must read them back in the
// same sequence.
void prom9346_save(GORFFile *f, const EEprom9346 *e)
{
    for (uint16_t word : e->contents)
        gorf_put_be16(f, word);
    gorf_put_be32(f, uint32_t(e->mode));
    gorf_put_be32(f, e->tick);
    gorf_put_byte(f, e->address);
    gorf_put_be16(f, e->input);
    gorf_put_be16(f, e->output);
    gorf_put_byte(f, e->eecs);
    gorf_put_byte(f, e->eesk);
    gorf_put_byte(f, e->eedi);
    gorf_put_byte(f, e->eedo);
}

void prom9346_load(GORFFile *f, EEprom9346 *e)
{
    for (uint16_t &word : e->contents)
        word = uint16_t(gorf_get_be16(f));
    uint32_t mode = gorf_get_be32(f);
    // A mode or an address the chip cannot have falls back to idle.
    e->mode = mode <= Chip9346_data_write_all ? int(mode) : Chip9346_none;
    e->tick = gorf_get_be32(f);
    // Six bits keep the address within 64 words: a loaded 200 becomes 8.
    e->address = uint8_t(gorf_get_byte(f)) & 0x3F;
    e->input = uint16_t(gorf_get_be16(f));
    e->output = uint16_t(gorf_get_be16(f));
    e->eecs = uint8_t(gorf_get_byte(f));
    e->eesk = uint8_t(gorf_get_byte(f));
    e->eedi = uint8_t(gorf_get_byte(f));
    e->eedo = uint8_t(gorf_get_byte(f));
}
