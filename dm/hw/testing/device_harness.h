// The device test harness: plays the guest against device models through the
// real port and MMIO dispatch, owns a fake guest RAM and the virtual clock,
// and reads back what reached the hypervisor core (the hvm_op records the
// stand-in control library kept).
//
//   harness::device_test   fixture: fresh ports, core record and clock
//   harness::play(rows)    table of {access, address, size, value, expected}
//   harness::isa_levels()  ISA levels sent, in order; pci_intx(), link_routes(),
//                          hvm_params() likewise
//   harness::guest_ram     fake RAM behind cpu_physical_memory_rw
//   harness::advance_vm_time(ns) moves the virtual clock, firing timers in order
//   harness::test_channel  a character channel that records what is written
#pragma once

#include "dm/channel/char_channel.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace harness {

enum class io : uint8_t { in, out, mmio_read, mmio_write };

// One guest access. Writes use `value`; reads compare with `expected`.
struct io_row {
    io access;
    uint64_t address;
    int size;
    uint32_t value;
    uint32_t expected;
};

// Plays the rows in order; "" when every read matched, else one line per
// mismatch naming the row.
std::string play(const std::vector<io_row> &rows);

// Single accesses, for tests that compute as they go.
uint32_t in(uint32_t port, int size = 1);
void out(uint32_t port, uint32_t value, int size = 1);
uint32_t mmio_read(uint64_t address, int size);
void mmio_write(uint64_t address, uint32_t value, int size);

// What reached the core, in the order it was sent.
struct isa_level {
    int irq;
    int level;
    bool operator==(const isa_level &) const = default;
};
struct intx_level {
    int bus, device, intx, level;
    bool operator==(const intx_level &) const = default;
};
struct link_route {
    int link, isa_irq;
    bool operator==(const link_route &) const = default;
};
struct hvm_param {
    uint32_t index;
    uint64_t value;
    bool operator==(const hvm_param &) const = default;
};
std::vector<isa_level> isa_levels();
std::vector<intx_level> pci_intx();
std::vector<link_route> link_routes();
std::vector<hvm_param> hvm_params();
// The last level sent on an ISA line, -1 when none was.
int isa_line(int irq);
void clear_core();

// Guest RAM of the given size, in chunks as the driver maps it.
class guest_ram {
public:
    explicit guest_ram(uint64_t bytes);
    ~guest_ram();
    guest_ram(const guest_ram &) = delete;
    guest_ram &operator=(const guest_ram &) = delete;
    uint8_t *at(uint64_t address);

private:
    std::vector<std::vector<uint8_t>> chunks_;
    std::vector<uint8_t *> table_;
};

// The virtual clock, stopped: it moves only when a test moves it.
int64_t vm_time();
void set_vm_time(int64_t ns);
// Moves the clock forward, stopping at each due timer so that callbacks
// see their own expiry as now; bottom halves run after each.
void advance_vm_time(int64_t ns);

// Every port unclaimed.
void clear_ports();

// A channel that takes `accept` bytes per write and keeps them, answers
// control requests with `ioctl_result` and records them.
struct test_channel {
    CharDriverState chr{};
    std::vector<uint8_t> written;
    int accept = 1 << 30;
    int ioctl_result = CHR_NOT_SUPPORTED;
    std::vector<int> ioctls;
    std::vector<GORFSerialSetParams> params;
    int accepted_input = 0;  // calls of chr_accept_input
    test_channel();
    // Hands bytes to the front end as a back end would: no more than it
    // says it can take. Returns the count delivered.
    int deliver(const std::vector<uint8_t> &bytes);
};

// The state of one registered section, saved and loaded back through a
// file; the load handler's result.
int save_and_load(const char *name, int instance, std::vector<uint8_t> *bytes = nullptr);
// Loads the given bytes into the section with the given version.
int load_section(const char *name, int instance, int version, const std::vector<uint8_t> &bytes);

class device_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace harness
