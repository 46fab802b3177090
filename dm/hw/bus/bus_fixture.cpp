/*
 * Drives an I2C bus from the master's side and records what devices do to their interrupt lines.
 * Transactions run as start, bytes, optional second start, NACK and stop, either checked against
 * expectations or returned raw. The line recorder is fed by a callback that writes into the object
 * given at allocation.
 */
#include "dm/hw/bus/bus_fixture.h"

#include "dm/savevm.h"

#include <stdio.h>
#include <string.h>

namespace bus_test {

namespace {

void record_level(void *opaque, int n, int level)
{
    lines *l = static_cast<lines *>(opaque);
    l->levels[size_t(n)] = level;
    // Counts each call, even one that repeats the level, so a redundant drive shows up in
    // changes().
    l->counts[size_t(n)]++;
}

}  // namespace

std::string play(i2c_bus *bus, int address, const std::vector<i2c_txn> &txns)
{
    std::string faults;
    char line[128];
    for (size_t t = 0; t < txns.size(); ++t) {
        const i2c_txn &txn = txns[t];
        if (!txn.write.empty()) {
            // A fault is noted and the transaction goes on, so one run reports every difference.
            if (i2c_start_transfer(bus, address, 0))
                faults += "transaction " + std::to_string(t) + ": no device\n";
            for (size_t i = 0; i < txn.write.size(); ++i) {
                if (i2c_send(bus, txn.write[i]) != 0) {
                    snprintf(line, sizeof line, "transaction %zu: byte %zu (0x%02x) refused\n", t,
                             i, txn.write[i]);
                    faults += line;
                }
            }
        }
        // No stop comes between the write and this start, which makes it a repeated start.
        if (!txn.read.empty()) {
            if (i2c_start_transfer(bus, address, 1))
                faults += "transaction " + std::to_string(t) + ": no device\n";
            for (size_t i = 0; i < txn.read.size(); ++i) {
                int got = i2c_recv(bus);
                if (txn.read[i] >= 0 && got != txn.read[i]) {
                    snprintf(line, sizeof line,
                             "transaction %zu: read %zu gave 0x%x, expected 0x%x\n", t, i, got,
                             txn.read[i]);
                    faults += line;
                }
            }
            i2c_nack(bus);
        }
        i2c_end_transfer(bus);
    }
    return faults;
}

// Start and send results are ignored here; a test that needs them checked uses play.
std::vector<int> read_back(i2c_bus *bus, int address, std::vector<uint8_t> write, int count)
{
    if (!write.empty()) {
        i2c_start_transfer(bus, address, 0);
        for (uint8_t b : write)
            i2c_send(bus, b);
    }
    std::vector<int> got;
    i2c_start_transfer(bus, address, 1);
    for (int i = 0; i < count; ++i)
        got.push_back(i2c_recv(bus));
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return got;
}

lines::lines(int n) : levels(size_t(n), -1), counts(size_t(n), 0)
{
    // The callback keeps this pointer, so the object must stay at its address while the lines are
    // in use.
    irqs = gorf_allocate_irqs(record_level, this, n);
}

int instance_of(const char *name, void *opaque)
{
    // Both the pointer and the name must match, since one object may register several sections.
    for (SaveStateEntry *se = first_se; se; se = se->next)
        if (se->opaque == opaque && !strcmp(se->idstr, name))
            return se->instance_id;
    return -1;
}

}  // namespace bus_test
