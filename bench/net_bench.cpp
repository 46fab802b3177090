// A frame of 1514 bytes each way between two RTL8139 adapters on one hub,
// each played by a guest driver over its ports in C mode: transmit from a
// slot, take the frame from the receive ring, send it back. Then the
// transmit rate of 1514-byte frames to a hub client, a guest driver's
// script on the e1000 (a descriptor per frame, the tail register written)
// against one on the PCI NE2000 (the frame copied into card memory through
// the data port, then sent).
#include "dm/hw/net/e1000.h"
#include "dm/hw/net/ne2000.h"
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/net/rtl8139.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

using harness::in;
using harness::out;

constexpr int FRAME = 1514;
constexpr int ROUNDS = 20000;

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Driver {
    uint32_t io;
    uint32_t ring;
    uint32_t txbuf;
    int slot = 0;
    void start(int devfn)
    {
        out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | 0x10, 4);
        out(0xCFC, io, 4);
        out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | 0x04, 4);
        out(0xCFC, 0x05, 4);
        out(io + 0x30, ring, 4);
        out(io + 0x37, 0x0C);
        out(io + 0x44, 0x8E, 4);  // no wrap: each frame is contiguous
        out(io + 0x3C, 0x05, 2);
        for (int n = 0; n < 4; ++n)
            out(io + 0x20 + 4 * uint32_t(n), txbuf, 4);
    }
    void send(uint32_t from)
    {
        out(io + 0x20 + 4 * uint32_t(slot), from, 4);
        out(io + 0x10 + 4 * uint32_t(slot), FRAME, 4);
        slot = (slot + 1) & 3;
    }
    // Takes the newest frame off the ring; its guest address.
    uint32_t take()
    {
        uint32_t status = in(io + 0x3E, 2);
        out(io + 0x3E, status, 2);
        uint32_t start = (in(io + 0x38, 2) + 16) & 0xFFFF;
        uint32_t end = in(io + 0x3A, 2);
        out(io + 0x38, end - 16, 2);
        return ring + start + 4;
    }
};

constexpr int TX_FRAMES = 20000;

void count_frame(void *opaque, const uint8_t *, int size)
{
    *static_cast<uint64_t *>(opaque) += uint64_t(size);
}

// A hub whose one client counts the bytes of the frames it gets; their
// rate over `us` microseconds in MB/s when all `frames` came, else -1.
struct counted_hub {
    VLANState *vlan = nic::fresh_vlan();
    uint64_t bytes = 0;
    counted_hub()
    {
        gorf_new_vlan_client(vlan, count_frame, nullptr, &bytes);
    }
    double rate(uint64_t frames, size_t size, double us) const
    {
        return bytes == frames * size ? double(bytes) / us : -1;
    }
};

void pci_config(int devfn, int offset, uint32_t value)
{
    out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
    out(0xCFC, value, 4);
}

double e1000_tx_MBps(PCIBus *bus, harness::guest_ram &ram, const nic::bytes &frame)
{
    counted_hub hub;
    NICInfo nd = nic::nic_on(hub.vlan, 0x70);
    pci_e1000_init(bus, &nd, -1);
    auto *s = static_cast<E1000State *>(hub.vlan->first_client->next->opaque);
    constexpr uint64_t MMIO = 0xF0000000, RING = 0x500000, BUF = 0x600000;
    constexpr uint32_t ENTRIES = 256;
    pci_config(s->dev.devfn, 0x10, uint32_t(MMIO));
    pci_config(s->dev.devfn, 0x04, 0x06);
    memcpy(ram.at(BUF), frame.data(), frame.size());
    auto reg = [&](uint32_t r, uint32_t v) { harness::mmio_write(MMIO + r, v, 4); };
    reg(0x3800, uint32_t(RING));
    reg(0x3808, ENTRIES * 16);
    reg(0x3810, 0);
    reg(0x3818, 0);
    reg(0x400, 0x02);
    double t0 = now_us();
    for (uint32_t i = 0; i < TX_FRAMES; ++i) {
        uint32_t tail = i % ENTRIES;
        uint8_t *d = ram.at(RING + 16 * tail);
        uint64_t addr = BUF;
        uint32_t lower = 0x09000000u | uint32_t(frame.size());  // end of packet, report status
        memcpy(d, &addr, 8);
        memcpy(d + 8, &lower, 4);
        memset(d + 12, 0, 4);
        reg(0x3818, (tail + 1) % ENTRIES);
    }
    double us = now_us() - t0;
    return hub.rate(TX_FRAMES, frame.size(), us);
}

double ne2000_tx_MBps(PCIBus *bus, const nic::bytes &frame)
{
    counted_hub hub;
    NICInfo nd = nic::nic_on(hub.vlan, 0x71);
    pci_ne2000_init(bus, &nd, -1);
    auto *s = static_cast<NE2000State *>(hub.vlan->first_client->next->opaque);
    constexpr uint32_t IO = 0xC200;
    pci_config(s->pci_dev->devfn, 0x10, IO);
    pci_config(s->pci_dev->devfn, 0x04, 0x05);
    out(IO, 0x21);
    out(IO + 14, 0x49);  // word transfers
    out(IO + 15, 0x00);
    out(IO, 0x22);
    const uint16_t page = 0x40;  // the transmit buffer at 16 KB
    // Whole dwords through the data port.
    nic::bytes padded = frame;
    padded.resize((frame.size() + 3) & ~size_t(3), 0);
    double t0 = now_us();
    for (int i = 0; i < TX_FRAMES; ++i) {
        out(IO + 8, 0);
        out(IO + 9, page);
        out(IO + 10, uint8_t(padded.size()));
        out(IO + 11, uint8_t(padded.size() >> 8));
        out(IO, 0x12);  // remote write
        for (size_t at = 0; at < padded.size(); at += 4) {
            uint32_t v;
            memcpy(&v, padded.data() + at, 4);
            out(IO + 0x10, v, 4);
        }
        out(IO + 7, 0x40);
        out(IO + 4, page);
        out(IO + 5, uint8_t(frame.size()));
        out(IO + 6, uint8_t(frame.size() >> 8));
        out(IO, 0x26);  // transmit
        out(IO + 7, in(IO + 7));
    }
    double us = now_us() - t0;
    return hub.rate(TX_FRAMES, frame.size(), us);
}

}  // namespace

int main()
{
    struct quiet : harness::device_test {
        void TestBody() override {}
        void up()
        {
            SetUp();
        }
    } fixture;
    fixture.up();
    harness::guest_ram ram(16 << 20);
    VLANState *vlan = nic::fresh_vlan();
    NICInfo a = nic::nic_on(vlan, 0x60), b = nic::nic_on(vlan, 0x61);
    PCIDevice *host = nullptr;
    PCIBus *bus = i440fx_init(&host);
    pci_rtl8139_init(bus, &a, -1);
    pci_rtl8139_init(bus, &b, -1);
    auto *sa = static_cast<RTL8139State *>(vlan->first_client->opaque);
    auto *sb = static_cast<RTL8139State *>(vlan->first_client->next->opaque);
    Driver da{0xC000, 0x100000, 0x200000}, db{0xC100, 0x300000, 0x400000};
    da.start(sa->pci_dev->devfn);
    db.start(sb->pci_dev->devfn);
    nic::bytes frame = nic::ethernet(b.macaddr, a.macaddr, 0x0800, FRAME - 14);
    memcpy(ram.at(da.txbuf), frame.data(), frame.size());

    std::vector<double> times;
    for (int i = 0; i < ROUNDS; ++i) {
        double t0 = now_us();
        da.send(da.txbuf);
        uint32_t got = db.take();
        // Back to A: the received bytes with the addresses swapped.
        uint8_t *p = ram.at(got);
        std::swap_ranges(p, p + 6, p + 6);
        db.send(got);
        da.take();
        times.push_back(now_us() - t0);
        std::swap_ranges(p, p + 6, p + 6);
    }
    if (sa->tally_counters.RxOkPhy != ROUNDS || sb->tally_counters.RxOkPhy != ROUNDS) {
        fprintf(stderr, "net_bench: frames lost (%llu, %llu of %d)\n",
                (unsigned long long)sa->tally_counters.RxOkPhy,
                (unsigned long long)sb->tally_counters.RxOkPhy, ROUNDS);
        return 1;
    }
    std::sort(times.begin(), times.end());
    printf("vlan_frame_round_trip_us: %.2f us\n", times[times.size() / 2]);

    nic::bytes tx_frame = nic::ethernet(nic::broadcast, a.macaddr, 0x0800, FRAME - 14);
    double e1000 = e1000_tx_MBps(bus, ram, tx_frame);
    double ne2000 = ne2000_tx_MBps(bus, tx_frame);
    if (e1000 < 0 || ne2000 < 0) {
        fprintf(stderr, "net_bench: transmitted frames lost\n");
        return 1;
    }
    printf("e1000_guest_tx_MBps: %.1f MB/s\n", e1000);
    printf("ne2000_guest_tx_MBps: %.1f MB/s\n", ne2000);
    printf("e1000_to_ne2000_tx_ratio: %.2f\n", e1000 / ne2000);
    return 0;
}
