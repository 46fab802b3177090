/*
 * Builds test frames byte by byte, carries them over a hub between a recording peer and an
 * adapter, and hands captures to tshark. `ethernet` lays down the link header and a counting
 * payload, `ipv4_frame` overwrites the front of that payload with an IP header, and the TCP and
 * UDP builders then fill their fields at fixed offsets. `SetUp` prepares RAM, hub, peer, NIC
 * record and PCI bus; a test that has put its adapter on the bus calls `enable_function` before
 * using the adapter's registers.
 */
#include "dm/hw/net/nic_fixture.h"

#include "dm/hw/pc/pc.h"

#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace nic {

const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

void peer_read(void *opaque, const uint8_t *buf, int size)
{
    // The bytes are copied, so a recorded frame doesn't depend on the sender's buffer.
    static_cast<peer *>(opaque)->frames.emplace_back(buf, buf + size);
}

void put16(bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

bytes ipv4_frame(const uint8_t *dst, const uint8_t *src, uint8_t protocol, size_t l4_header,
                 size_t payload)
{
    bytes f = ethernet(dst, src, 0x0800, 20 + l4_header + payload);
    uint8_t *ip = f.data() + 14;
    // Only the headers are cleared, which also leaves the checksums zero. The payload keeps
    // counting from where it stood, so TCP data starts at 40 and UDP data at 28.
    std::fill(ip, ip + 20 + l4_header, 0);
    ip[0] = 0x45;
    // The total length covers the IP header, the transport header and the data: 100 bytes over TCP
    // give 140.
    put16(f, 16, uint16_t(20 + l4_header + payload));
    put16(f, 18, 0x1234);  // id
    ip[8] = 64;
    ip[9] = protocol;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addrs, addrs + 8, ip + 12);
    return f;
}

}  // namespace

void peer::join(VLANState *vlan)
{
    // The hub gets this object's address, so a peer must not move or die while frames can still
    // reach it.
    vc = gorf_new_vlan_client(vlan, peer_read, nullptr, this);
}

void peer::send(const bytes &frame)
{
    gorf_send_packet(vc, frame.data(), int(frame.size()));
}

VLANState *fresh_vlan()
{
    static int next_id = 200;
    return gorf_find_vlan(next_id++);
}

NICInfo nic_on(VLANState *vlan, uint8_t last_byte)
{
    NICInfo nd{};
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, last_byte};
    std::copy(mac, mac + 6, nd.macaddr);
    nd.vlan = vlan;
    return nd;
}

bytes ethernet(const uint8_t *dst, const uint8_t *src, uint16_t type, size_t payload)
{
    bytes f(14 + payload);
    std::copy(dst, dst + 6, f.begin());
    std::copy(src, src + 6, f.begin() + 6);
    put16(f, 12, type);
    // The count wraps after 255, so byte 256 of the payload is 0 again.
    for (size_t i = 0; i < payload; ++i)
        f[14 + i] = uint8_t(i);
    return f;
}

bytes tcp_frame(const uint8_t *dst, const uint8_t *src, size_t payload, uint8_t flags)
{
    bytes f = ipv4_frame(dst, src, 6, 20, payload);
    // Offset 34 is the 14-byte Ethernet header plus the 20-byte IP header.
    put16(f, 34, 1024);  // ports
    put16(f, 36, 80);
    put16(f, 38, 0x0100);  // sequence 0x01000000
    f[46] = 0x50;          // data offset 5
    f[47] = flags;
    put16(f, 48, 8192);  // window
    return f;
}

bytes udp_frame(const uint8_t *dst, const uint8_t *src, size_t payload)
{
    bytes f = ipv4_frame(dst, src, 17, 8, payload);
    put16(f, 34, 1024);
    put16(f, 36, 53);
    put16(f, 38, uint16_t(8 + payload));
    return f;
}

uint16_t eeprom_word(const std::function<void(bool cs, bool sk, bool di)> &set,
                     const std::function<bool()> &data_out, int address)
{
    set(true, false, false);
    // Nine bits go out, highest first; address 5 gives 0x185, that is 1, 10, 000101. The address
    // must be below 64 or it would spill into the read opcode.
    const uint32_t command = 0x180 | uint32_t(address);  // start bit, read, 6-bit address
    for (int i = 8; i >= 0; --i) {
        bool d = (command >> i) & 1;
        set(true, false, d);
        set(true, true, d);
    }
    uint16_t value = 0;
    for (int i = 0; i < 16; ++i) {
        set(true, false, false);
        set(true, true, false);
        // The output is sampled after the rising clock edge, highest bit first.
        value = uint16_t(value << 1 | (data_out() ? 1 : 0));
    }
    set(false, false, false);
    return value;
}

void adapter_test::SetUp()
{
    device_test::SetUp();
    ram = std::make_unique<harness::guest_ram>(16 << 20);
    vlan = fresh_vlan();
    other.join(vlan);
    // `mac_last` is read here, so a test class that wants another address must set it before
    // `SetUp` runs.
    nd = nic_on(vlan, mac_last);
    PCIDevice *host = nullptr;
    bus = i440fx_init(&host);
}

void adapter_test::TearDown()
{
    ram.reset();
    device_test::TearDown();
}

void adapter_test::enable_function(int devfn, uint32_t bar0)
{
    // Bit 31 enables the configuration access and the function number sits in bits 8 to 15: devfn
    // 0x18 gives 0x80001800.
    const uint32_t address = 0x80000000u | uint32_t(devfn) << 8;
    harness::out(0xCF8, address | 0x10, 4);
    harness::out(0xCFC, bar0, 4);
    harness::out(0xCF8, address | 0x04, 4);
    // I/O decoding, memory decoding and bus mastering go on only after the BAR holds its address.
    harness::out(0xCFC, 0x07, 4);
}

void adapter_test::put32(uint64_t at, uint32_t v)
{
    memcpy(ram->at(at), &v, 4);
}

uint32_t adapter_test::get32(uint64_t at)
{
    const uint8_t *p = ram->at(at);
    // The top byte is widened before its shift, since shifting it as an int could reach the sign
    // bit.
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}

void adapter_test::poke(uint64_t at, const bytes &b)
{
    memcpy(ram->at(at), b.data(), b.size());
}

bytes adapter_test::peek(uint64_t at, size_t n)
{
    return bytes(ram->at(at), ram->at(at) + n);
}

bytes adapter_test::to_card(size_t payload)
{
    return ethernet(nd.macaddr, peer_mac, 0x0800, payload);
}

bool have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

std::vector<std::string> tshark(const std::vector<bytes> &frames, const std::string &args)
{
    std::vector<std::string> lines;
    // A writable array is needed because mkstemp replaces the X characters in place.
    char path[] = "/tmp/nic_capture_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "wb");
    // The classic capture format: a global header, then a record per frame.
    const uint32_t global[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    fwrite(global, sizeof global, 1, f);
    for (const bytes &frame : frames) {
        // Timestamps stay zero; the captured and original lengths are equal because frames are
        // stored whole.
        const uint32_t record[4] = {0, 0, uint32_t(frame.size()), uint32_t(frame.size())};
        fwrite(record, sizeof record, 1, f);
        fwrite(frame.data(), 1, frame.size(), f);
    }
    // Closing flushes the buffered records, which must be on disk before tshark opens the file.
    fclose(f);
    std::string cmd = "tshark -r " + std::string(path) + " " + args + " 2>/dev/null";
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
        }
        pclose(p);
    }
    unlink(path);
    return lines;
}

}  // namespace nic
