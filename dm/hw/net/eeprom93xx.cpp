/*
 * Emulates a serial EEPROM at the level of its pins. eeprom93xx_write compares the new chip-select
 * and clock levels with the stored ones: a rising select starts a command, each rising clock
 * shifts in one bit, and a falling select commits a write or erase. eeprom93xx_read returns the
 * output bit those steps leave behind. Write permission outlasts a select cycle, so the enable
 * command goes in a cycle of its own before any write.
 */
#include "dm/hw/net/eeprom93xx.h"

#include "dm/cutils.h"
#include "dm/savevm.h"

namespace {

constexpr int EEPROM_VERSION = 20061112;

enum { OP_SPECIAL = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3 };
// Operations of OP_SPECIAL, in the top two address bits.
enum { SUB_WRITE_DISABLE = 0, SUB_WRITE_ALL = 1, SUB_ERASE_ALL = 2, SUB_WRITE_ENABLE = 3 };

int sub_operation(const eeprom_t *e)
{
    // With 6 address bits, address 0x30 gives 0x30 >> 4 = 3, SUB_WRITE_ENABLE.
    return e->address >> (e->addrbits - 2);
}

// The end of a chip-select cycle carries out a write or an erase.
void eeprom_end_cycle(eeprom_t *e)
{
    // The output goes high even when writing is disabled, so a driver polling for completion does
    // not hang.
    e->eedo = 1;
    if (!e->writeable)
        return;
    int sub = sub_operation(e);
    if (e->command == OP_SPECIAL && sub == SUB_ERASE_ALL) {
        for (int i = 0; i < e->size; ++i)
            e->contents[i] = 0xFFFF;
    } else if (e->command == OP_ERASE) {
        e->contents[e->address] = 0xFFFF;
    } else if (e->tick >= e->addrbits + 20) {
        // Writing only clears bits: an erase comes first.
        if (e->command == OP_WRITE) {
            // For example, 0xFF00 written with 0x0FF0 leaves 0x0F00.
            e->contents[e->address] &= e->data;
        } else if (e->command == OP_SPECIAL && sub == SUB_WRITE_ALL) {
            for (int i = 0; i < e->size; ++i)
                e->contents[i] &= e->data;
        }
    }
}

void eeprom_address_complete(eeprom_t *e)
{
    if (e->command == OP_READ)
        e->eedo = 0;  // the dummy bit before the data
    // Keeps the address a valid index into contents.
    e->address = uint8_t(e->address % e->size);
    if (e->command != OP_SPECIAL) {
        e->data = e->contents[e->address];
        return;
    }
    // Enable and disable act on the last address clock, without waiting for select to fall.
    int sub = sub_operation(e);
    if (sub == SUB_WRITE_DISABLE)
        e->writeable = 0;
    else if (sub == SUB_WRITE_ENABLE)
        e->writeable = 1;
}

// The tick says which field the bit belongs to. With 6 address bits, ticks 2-3 take the opcode,
// 4-9 the address and 10-25 the data; 26 means all 16 data bits are in, which eeprom_end_cycle
// requires before it writes.
void eeprom_clock(eeprom_t *e, int eedi)
{
    int tick = e->tick;
    if (tick == 0) {
        // A leading 0 counts as the first start bit; a 1 is both.
        e->tick = eedi ? 2 : 1;
        return;
    }
    if (tick == 1) {
        if (eedi)
            e->tick = 2;
        return;
    }
    if (tick < 4) {
        e->command = uint8_t((e->command << 1) | eedi);
    } else if (tick < 4 + e->addrbits) {
        e->address = uint8_t((e->address << 1) | eedi);
        if (tick == 3 + e->addrbits)
            eeprom_address_complete(e);
    } else if (tick < 20 + e->addrbits) {
        // Bit 15 goes out before the shift, so a read delivers the word high bit first.
        if (e->command == OP_READ)
            e->eedo = (e->data >> 15) & 1;
        e->data = uint16_t((e->data << 1) | eedi);
    } else {
        // The tick stays put, so extra clocks neither disturb the data nor wrap the 8-bit counter.
        return;
    }
    e->tick = uint8_t(tick + 1);
}

void eeprom_save(GORFFile *f, void *opaque)
{
    eeprom_t *e = static_cast<eeprom_t *>(opaque);
    // The size is cut to a byte: 256 words are stored as 0, and eeprom_load compares with the same
    // cast.
    const uint8_t head[10] = {e->tick, e->address, e->command, e->writeable, e->eecs,
                              e->eesk, e->eedo,    e->addrbits, uint8_t(e->size), 0};
    gorf_put_buffer(f, head, sizeof head);
    gorf_put_be16(f, e->data);
    for (int i = 0; i < e->size; ++i)
        gorf_put_be16(f, e->contents[i]);
}

int eeprom_load(GORFFile *f, void *opaque, int version_id)
{
    eeprom_t *e = static_cast<eeprom_t *>(opaque);
    if (version_id != EEPROM_VERSION)
        return -22;
    uint8_t head[10];
    gorf_get_buffer(f, head, sizeof head);
    // Kept in a local until the checks pass, so a refused section leaves the device unchanged.
    uint16_t data = uint16_t(gorf_get_be16(f));
    // A section of another size, or one naming a word the device lacks, is
    // refused whole.
    if (head[8] != uint8_t(e->size) || head[1] >= e->size || head[7] != e->addrbits)
        return -22;
    e->tick = head[0];
    e->address = head[1];
    e->command = head[2] & 3;
    e->writeable = head[3];
    e->eecs = head[4];
    e->eesk = head[5];
    e->eedo = head[6];
    e->data = data;
    for (int i = 0; i < e->size; ++i)
        e->contents[i] = uint16_t(gorf_get_be16(f));
    return 0;
}

}  // namespace

eeprom_t *eeprom93xx_new(uint16_t nwords)
{
    uint8_t addrbits;
    switch (nwords) {
    case 16:
    case 64:
        addrbits = 6;
        break;
    case 128:
    case 256:
        addrbits = 8;
        break;
    default:
        // Any other size becomes 64 words, whatever the caller asked for.
        nwords = 64;
        addrbits = 6;
        break;
    }
    // The words follow the structure in the same allocation.
    eeprom_t *e = static_cast<eeprom_t *>(gorf_mallocz(sizeof(eeprom_t) + nwords * 2u));
    if (!e)
        return nullptr;
    e->size = nwords;
    e->addrbits = addrbits;
    e->eedo = 1;
    register_savevm("eeprom", 0, EEPROM_VERSION, eeprom_save, eeprom_load, e);
    return e;
}

void eeprom93xx_free(eeprom_t *eeprom)
{
    gorf_free(eeprom);
}

void eeprom93xx_write(eeprom_t *e, int eecs, int eesk, int eedi)
{
    // A select edge takes precedence: a clock edge in the same call shifts nothing in.
    if (!e->eecs && eecs) {
        e->tick = 0;
        e->command = 0;
        e->address = 0;
    } else if (e->eecs && !eecs) {
        eeprom_end_cycle(e);
    } else if (eecs && !e->eesk && eesk) {
        eeprom_clock(e, eedi ? 1 : 0);
    }
    e->eecs = uint8_t(eecs ? 1 : 0);
    e->eesk = uint8_t(eesk ? 1 : 0);
}

uint16_t eeprom93xx_read(eeprom_t *eeprom)
{
    return eeprom->eedo;
}

// Hands out the live array, so changes made through it bypass write enable; the pointer dies with
// eeprom93xx_free.
uint16_t *eeprom93xx_data(eeprom_t *eeprom)
{
    return eeprom->contents;
}
