// What the serial-bus model tests share: I2C transactions played as a board
// master would, interrupt lines that record their levels, and the saved
// section of one device.
#pragma once

#include "dm/hw/bus/i2c.h"
#include "dm/hw/pc/irq.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace bus_test {

// One transaction: a start for writing when `write` has bytes, a (repeated)
// start for reading when `read` has bytes, then each expected byte, a NACK
// and the stop. An expected value of -1 is not compared.
struct i2c_txn {
    std::vector<uint8_t> write;
    std::vector<int> read;
};

// Plays the transactions in order at `address`; "" when every byte read
// matched and every byte written was acknowledged, else one line per
// difference.
std::string play(i2c_bus *bus, int address, const std::vector<i2c_txn> &txns);
// The bytes a read of `count` gives after writing `write` (empty: none).
std::vector<int> read_back(i2c_bus *bus, int address, std::vector<uint8_t> write, int count);

// n lines whose levels are kept: level(i) is the last one, -1 before any.
struct lines {
    explicit lines(int n);
    gorf_irq operator[](int i) const { return irqs[i]; }
    int level(int i) const { return levels[size_t(i)]; }
    int changes(int i) const { return counts[size_t(i)]; }
    gorf_irq *irqs;
    std::vector<int> levels;
    std::vector<int> counts;
};

// A fixture for one I2C device at `address` on its own bus.
class i2c_device : public harness::device_test {
protected:
    void attach(i2c_slave *slave, int addr)
    {
        dev = slave;
        address = addr;
        i2c_set_slave_address(slave, addr);
    }
    std::string play(const std::vector<i2c_txn> &txns)
    {
        return bus_test::play(bus, address, txns);
    }
    std::vector<int> read(std::vector<uint8_t> write, int count)
    {
        return read_back(bus, address, std::move(write), count);
    }
    i2c_bus *bus = i2c_init_bus();
    i2c_slave *dev = nullptr;
    int address = 0;
};

// The instance number of the section registered for `opaque`, -1 if none.
int instance_of(const char *name, void *opaque);

}  // namespace bus_test
