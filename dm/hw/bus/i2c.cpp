/*
 * Routes a master's transfers to slave records kept in a linked list on the bus.
 * i2c_start_transfer looks an address up and makes the match current; bytes and NACKs then go to
 * that slave's callbacks until i2c_end_transfer clears it. A snapshot stores the current slave's
 * address, not a pointer, and loading searches the addresses the slaves hold at that moment.
 */
#include "dm/hw/bus/i2c.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/savevm.h"

#include <stdio.h>

namespace {

// The first match from the head wins, so of two slaves with one address the newest answers.
i2c_slave *find_slave(i2c_bus *bus, int address)
{
    for (i2c_slave *dev = bus->dev; dev; dev = dev->next)
        if (dev->address == address)
            return dev;
    return nullptr;
}

}  // namespace

i2c_bus *i2c_init_bus(void)
{
    return static_cast<i2c_bus *>(gorf_mallocz(sizeof(i2c_bus)));
}

i2c_slave *i2c_slave_init(i2c_bus *bus, int address, int size)
{
    if (size < int(sizeof(i2c_slave)))
        hw_error("I2C struct too small");
    i2c_slave *dev = static_cast<i2c_slave *>(gorf_mallocz(size_t(size)));
    if (!dev)
        hw_error("I2C device out of memory");
    // Keeps the low 8 bits, while find_slave compares a full int: a slave set up as 0x145 answers
    // 0x45.
    dev->address = uint8_t(address);
    dev->next = bus->dev;
    bus->dev = dev;
    return dev;
}

i2c_slave *i2c_slave_init_ops(i2c_bus *bus, int address, int size, const i2c_slave_ops &ops)
{
    i2c_slave *dev = i2c_slave_init(bus, address, size);
    dev->event = ops.event;
    dev->recv = ops.recv;
    dev->send = ops.send;
    return dev;
}

void i2c_set_slave_address(i2c_slave *dev, int address)
{
    dev->address = uint8_t(address);
}

int i2c_bus_busy(i2c_bus *bus)
{
    return bus->current_dev != nullptr;
}

int i2c_start_transfer(i2c_bus *bus, int address, int recv)
{
    i2c_slave *dev = find_slave(bus, address);
    if (!dev)
        return 1;
    // A repeated start replaces the current slave without sending the old one I2C_FINISH.
    bus->current_dev = dev;
    dev->event(dev, recv ? I2C_START_RECV : I2C_START_SEND);
    return 0;
}

void i2c_end_transfer(i2c_bus *bus)
{
    i2c_slave *dev = bus->current_dev;
    if (!dev)
        return;
    dev->event(dev, I2C_FINISH);
    bus->current_dev = nullptr;
}

int i2c_send(i2c_bus *bus, uint8_t data)
{
    i2c_slave *dev = bus->current_dev;
    return dev ? dev->send(dev, data) : -1;
}

int i2c_recv(i2c_bus *bus)
{
    i2c_slave *dev = bus->current_dev;
    return dev ? dev->recv(dev) : -1;
}

void i2c_nack(i2c_bus *bus)
{
    if (bus->current_dev)
        bus->current_dev->event(bus->current_dev, I2C_NACK);
}

void i2c_bus_save(GORFFile *f, i2c_bus *bus)
{
    // 0 stands for an idle bus; on that byte i2c_bus_load returns without touching current_dev.
    gorf_put_byte(f, bus->current_dev ? bus->current_dev->address : 0);
}

void i2c_bus_load(GORFFile *f, i2c_bus *bus)
{
    int address = gorf_get_byte(f);
    if (!address)
        return;
    i2c_slave *dev = find_slave(bus, address);
    if (dev)
        bus->current_dev = dev;
    else
        fprintf(stderr, "%s: I2C slave with address %02x disappeared\n", "i2c_bus_load",
                address);
}

void i2c_slave_save(GORFFile *f, i2c_slave *dev)
{
    gorf_put_byte(f, dev->address);
}

void i2c_slave_load(GORFFile *f, i2c_slave *dev)
{
    dev->address = uint8_t(gorf_get_byte(f));
}
