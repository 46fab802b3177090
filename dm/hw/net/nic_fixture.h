// What the network adapter tests share: a hub of the test's own with a peer
// client that records and sends frames, the adapter's NIC record, frames
// built byte by byte, and tshark's reading of a capture of them.
#pragma once

#include "dm/hw/pc/pci.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/net.h"
#include "dm/settings.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nic {

using bytes = std::vector<uint8_t>;

// A client of the hub as a host back end would be.
struct peer {
    VLANClientState *vc = nullptr;
    std::vector<bytes> frames;
    void join(VLANState *vlan);
    void send(const bytes &frame);
};

// A hub no earlier test used: hubs live as long as the process.
VLANState *fresh_vlan();
NICInfo nic_on(VLANState *vlan, uint8_t last_byte);

// Destination, source, Ethernet type, then `payload` bytes counting up.
bytes ethernet(const uint8_t *dst, const uint8_t *src, uint16_t type, size_t payload);
extern const uint8_t broadcast[6];

// A TCP/IPv4 frame with the given payload length and flags, checksums zero.
bytes tcp_frame(const uint8_t *dst, const uint8_t *src, size_t payload, uint8_t flags);
// A UDP/IPv4 frame likewise.
bytes udp_frame(const uint8_t *dst, const uint8_t *src, size_t payload);

// Reads a word of a 93C46 EEPROM through an adapter's wires: `set` drives
// chip select, clock and data in, `data_out` reads the chip's output.
uint16_t eeprom_word(const std::function<void(bool cs, bool sk, bool di)> &set,
                     const std::function<bool()> &data_out, int address);

// An adapter test: guest RAM, a fresh hub with a peer on it, the adapter's
// NIC record and a PCI bus; `enable_function` gives a function its first BAR and
// turns on its decoding and bus mastering.
class adapter_test : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    void enable_function(int devfn, uint32_t bar0);
    void put32(uint64_t at, uint32_t v);
    uint32_t get32(uint64_t at);
    void poke(uint64_t at, const bytes &b);
    bytes peek(uint64_t at, size_t n);
    // A frame from the peer to the adapter with `payload` bytes.
    bytes to_card(size_t payload);

    std::unique_ptr<harness::guest_ram> ram;
    VLANState *vlan = nullptr;
    peer other;
    NICInfo nd{};
    PCIBus *bus = nullptr;
    const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
    uint8_t mac_last = 0x60;  // the adapter's address ends with this byte
};

// Runs tshark over a capture of the frames; one output line per frame.
// Empty when tshark is missing.
std::vector<std::string> tshark(const std::vector<bytes> &frames, const std::string &args);
bool have_tshark();

}  // namespace nic
