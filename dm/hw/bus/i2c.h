// A two-wire bus: a list of slave devices and the transfer in progress. The
// board is the master; every slave model begins its record with i2c_slave
// and supplies the three operations.
#pragma once

#include <stdint.h>

struct GORFFile;

enum i2c_event {
    I2C_START_RECV = 0,
    I2C_START_SEND = 1,
    I2C_FINISH = 2,
    I2C_NACK = 3,
};

struct i2c_slave;
typedef void (*i2c_event_cb)(i2c_slave *dev, i2c_event event);
// A byte, or negative when the slave has none.
typedef int (*i2c_recv_cb)(i2c_slave *dev);
// 0 acknowledges, non-zero refuses (NACK).
typedef int (*i2c_send_cb)(i2c_slave *dev, uint8_t data);

struct i2c_slave {
    i2c_event_cb event;
    i2c_recv_cb recv;
    i2c_send_cb send;
    uint8_t address;
    i2c_slave *next;
};

struct i2c_bus {
    i2c_slave *current_dev;  // null while idle
    i2c_slave *dev;          // newest first
};

// A model's operations, one table per model.
struct i2c_slave_ops {
    i2c_event_cb event;
    i2c_recv_cb recv;
    i2c_send_cb send;
};

i2c_bus *i2c_init_bus(void);
// A zero-filled device record of `size` bytes at the head of the bus's list;
// never freed. The caller fills the operations.
i2c_slave *i2c_slave_init(i2c_bus *bus, int address, int size);
// The same with the operations filled in from the model's table.
i2c_slave *i2c_slave_init_ops(i2c_bus *bus, int address, int size, const i2c_slave_ops &ops);
void i2c_set_slave_address(i2c_slave *dev, int address);
int i2c_bus_busy(i2c_bus *bus);
// 0, or 1 when no device answers the address (the bus then stays as it was).
int i2c_start_transfer(i2c_bus *bus, int address, int recv);
void i2c_end_transfer(i2c_bus *bus);
// The slave's answers, or -1 without a transfer.
int i2c_send(i2c_bus *bus, uint8_t data);
int i2c_recv(i2c_bus *bus);
void i2c_nack(i2c_bus *bus);

void i2c_bus_save(GORFFile *f, i2c_bus *bus);
void i2c_bus_load(GORFFile *f, i2c_bus *bus);
void i2c_slave_save(GORFFile *f, i2c_slave *dev);
void i2c_slave_load(GORFFile *f, i2c_slave *dev);

