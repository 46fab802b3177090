// A frame of 1514 bytes each way between two RTL8139 adapters on one hub,
// each played by a guest driver over its ports in C mode: transmit from a
// slot, take the frame from the receive ring, send it back.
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

}  // namespace

int main()
{
    struct quiet : harness::device_test {
        void TestBody() override {}
        void up() { SetUp(); }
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
    return 0;
}
