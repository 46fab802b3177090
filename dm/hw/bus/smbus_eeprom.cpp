// A 256-byte memory on SMBus, the kind that holds memory-module data.
#include "dm/hw/bus/smbus.h"

namespace {

// dev must stay the first member, because eeprom_of casts a pointer to it back to the whole
// record.
struct SMBusEEPROMDevice {
    SMBusDevice dev;
    uint8_t *data;  // the caller's 256 bytes
    uint8_t offset;  // 8 bits: every address wraps inside the array
};

SMBusEEPROMDevice *eeprom_of(SMBusDevice *dev)
{
    return reinterpret_cast<SMBusEEPROMDevice *>(dev);
}

void eeprom_quick_cmd(SMBusDevice *, uint8_t) {}

void eeprom_send_byte(SMBusDevice *dev, uint8_t val)
{
    eeprom_of(dev)->offset = val;
}

uint8_t eeprom_receive_byte(SMBusDevice *dev)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    return e->data[e->offset++];
}

// The 8-bit address wraps, so cmd 0xFE with four bytes fills 254, 255, 0 and 1. The read offset is
// left alone.
void eeprom_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    uint8_t address = cmd;
    for (int i = 0; i < len; i++)
        e->data[address++] = buf[i];
}

uint8_t eeprom_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    // Only the first byte takes its address from cmd. The second byte of a word read at 0x30 comes
    // from 0x31, where the first read left the offset.
    if (n == 0)
        eeprom_of(dev)->offset = cmd;
    return eeprom_receive_byte(dev);
}

}  // namespace

// The device keeps the pointer buf, so the array must outlive it.
void smbus_eeprom_device_init(i2c_bus *bus, int address, uint8_t *buf)
{
    SMBusDevice *dev = smbus_device_init(bus, address, sizeof(SMBusEEPROMDevice));
    dev->quick_cmd = eeprom_quick_cmd;
    dev->send_byte = eeprom_send_byte;
    dev->receive_byte = eeprom_receive_byte;
    dev->write_data = eeprom_write_data;
    dev->read_data = eeprom_read_data;
    eeprom_of(dev)->data = buf;
}
