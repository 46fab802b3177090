// SMBus on top of an I2C bus: the slave side turns the byte stream of a
// transfer into SMBus commands for a device model, the master side offers
// the SMBus protocol operations. Any device operation may be null.
#pragma once

#include "dm/hw/bus/i2c.h"

#include <stdint.h>

enum {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_RECV_BYTE = 2,
    SMBUS_READ_DATA = 3,
    SMBUS_DONE = 4,
    SMBUS_CONFUSED = -1,
};

struct SMBusDevice {
    i2c_slave i2c;
    void (*quick_cmd)(SMBusDevice *dev, uint8_t read);
    void (*send_byte)(SMBusDevice *dev, uint8_t val);
    uint8_t (*receive_byte)(SMBusDevice *dev);
    void (*write_data)(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len);
    // n counts the bytes read since the command.
    uint8_t (*read_data)(SMBusDevice *dev, uint8_t cmd, int n);
    int mode;
    int data_len;
    uint8_t data_buf[34];  // a command, a length and 32 bytes of a block
    uint8_t command;
};

SMBusDevice *smbus_device_init(i2c_bus *bus, int address, int size);

// Master operations: each one complete transfer to `address`.
void smbus_quick_command(i2c_bus *bus, int addr, int read);
uint8_t smbus_receive_byte(i2c_bus *bus, int addr);
void smbus_send_byte(i2c_bus *bus, int addr, uint8_t data);
uint8_t smbus_read_byte(i2c_bus *bus, int addr, uint8_t command);
void smbus_write_byte(i2c_bus *bus, int addr, uint8_t command, uint8_t data);
uint16_t smbus_read_word(i2c_bus *bus, int addr, uint8_t command);
void smbus_write_word(i2c_bus *bus, int addr, uint8_t command, uint16_t data);
// `data` holds 32 bytes; the block's length, 0 when the device claims more.
int smbus_read_block(i2c_bus *bus, int addr, uint8_t command, uint8_t *data);
void smbus_write_block(i2c_bus *bus, int addr, uint8_t command, const uint8_t *data, int len);

// A 256-byte memory over the caller's array, offset 0.
void smbus_eeprom_device_init(i2c_bus *bus, int address, uint8_t *buf);
