// A Microwire serial EEPROM of the 93C46/93C56 family in 16-bit words, driven
// bit by bit through its chip-select, clock and data-in wires by the adapter
// that owns it; the owner reads the data-out wire back.
#pragma once

#include <stdint.h>

struct _eeprom_t {
    uint8_t tick;  // clocks within the current chip-select cycle
    uint8_t address;
    uint8_t command;
    uint8_t writeable;
    uint8_t eecs;
    uint8_t eesk;
    uint8_t eedo;
    uint8_t addrbits;
    // 16 to 256 words: wider than the saved byte, which holds its low 8 bits.
    uint16_t size;
    uint16_t data;
    uint16_t contents[];
};
typedef _eeprom_t eeprom_t;

// 16, 64, 128 or 256 words; any other count makes 64. Null when out of memory.
[[nodiscard]] eeprom_t *eeprom93xx_new(uint16_t nwords);
void eeprom93xx_free(eeprom_t *eeprom);
// The three wire levels (0 or 1) after each write of the owner's register.
void eeprom93xx_write(eeprom_t *eeprom, int eecs, int eesk, int eedi);
uint16_t eeprom93xx_read(eeprom_t *eeprom);
uint16_t *eeprom93xx_data(eeprom_t *eeprom);
