// Bulk-only mass storage over a raw image: command, data and status
// wrappers, packets that wait for the target and complete later, the
// protocol errors that stall, and a device removed while a packet waits.
#include "dm/block/aio.h"
#include "dm/block/block.h"
#include "dm/event_loop.h"
#include "dm/hw/usb/usb_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using usb_test::bytes;
using usb_test::hex;

// Exercises the mass-storage device through its handle_packet entry, over a temporary 64-sector
// image of random bytes whose copy in memory serves as the expected contents. A command goes out
// as a 31-byte wrapper on endpoint 2, data moves in 64-byte packets, and a 13-byte status comes
// back on endpoint 1. A packet answered with USB_RET_ASYNC stays with the device until its
// callback marks the transfer completed, and run() pumps the event loop until then. The fixture
// destroys the device at the end unless a test has done so and set dev to null.
constexpr int SECTORS = 64;

// One transfer as a controller keeps it: the packet lives until it completes.
struct transfer {
    USBPacket p{};
    bytes buf;
    bool completed = false;
    static void done(USBPacket *, void *opaque) { static_cast<transfer *>(opaque)->completed = true; }
    // The packet points into its own transfer, through buf and the opaque pointer, so a transfer
    // must stay at one address and outlive the packet until it completes.
    transfer(int pid, int ep, bytes data)
        : buf(std::move(data))
    {
        p.pid = pid;
        p.devep = uint8_t(ep);
        p.data = buf.data();
        p.len = int(buf.size());
        p.complete_cb = done;
        p.complete_opaque = this;
    }
};

// The wrapper is 4 + 4 + 4 + 1 + 1 + 1 + 16 = 31 bytes, with its numbers low byte first: tag
// 0x1234 becomes 34 12 00 00. The length byte holds the command's real size, while the command
// itself is padded with zeros to 16 bytes.
bytes cbw(uint32_t tag, uint32_t data_len, uint8_t flags, const bytes &cdb, uint8_t lun = 0)
{
    bytes b = {0x55, 0x53, 0x42, 0x43};
    for (uint32_t v : {tag, data_len})
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (8 * i)));
    b.push_back(flags);
    b.push_back(lun);
    b.push_back(uint8_t(cdb.size()));
    bytes cmd = cdb;
    cmd.resize(16);
    b.insert(b.end(), cmd.begin(), cmd.end());
    return b;
}

// The expected status is 4 + 4 + 4 + 1 = 13 bytes, numbers low byte first, ending in 0 for success
// or 1 for a failed command.
bytes csw(uint32_t tag, uint32_t residue, uint8_t status)
{
    bytes b = {0x55, 0x53, 0x42, 0x53};
    for (uint32_t v : {tag, residue})
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (8 * i)));
    b.push_back(status);
    return b;
}

// Unlike the wrapper around it, the command block is big-endian: read10(3, 8) gives 28 00 00 00 00
// 03 00 00 08 00. Passing 0x2A as op turns the same layout into a write.
bytes read10(uint32_t lba, uint16_t blocks, uint8_t op = 0x28)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

class Msd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs for each test, but the static initializer runs bdrv_init once per process.
        static bool registered = [] {
            bdrv_init();
            return true;
        }();
        (void)registered;
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/usb-msd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image.resize(SECTORS * 512);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = uint8_t(rand());
        // The stream is a temporary that closes at the end of this statement, so the whole image
        // is in the file before the device opens it.
        std::ofstream(path(), std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), long(image.size()));
        dev = usb_msd_init(path().c_str(), &bdrv_raw);
        ASSERT_NE(dev, nullptr);
        usb_test::plug(dev);
    }
    void TearDown() override
    {
        // A null dev means that the test destroyed the device itself or that SetUp stopped early;
        // gtest calls TearDown in both cases.
        if (dev)
            dev->handle_destroy(dev);
        // rmdir works only on an empty directory, so the image goes first.
        unlink(path().c_str());
        rmdir(dir.c_str());
    }
    std::string path() const { return dir + "/disk.img"; }
    bytes file_bytes(size_t offset, size_t n)
    {
        std::ifstream f(path(), std::ios::binary);
        bytes b(n);
        f.seekg(long(offset));
        f.read(reinterpret_cast<char *>(b.data()), long(n));
        return b;
    }
    // The packet takes the device's current address on each send. When the result is
    // USB_RET_ASYNC, the caller must keep t alive until it completes.
    int send(transfer &t)
    {
        t.p.devaddr = dev->addr;
        return dev->handle_packet(dev, &t.p);
    }
    // The transfer's result now, or once the target has caught up.
    int run(transfer &t)
    {
        int ret = send(t);
        if (ret != USB_RET_ASYNC)
            return ret;
        // The loop is bounded, so a completion that has not come after 1000 rounds shows as a
        // failed expectation below.
        for (int i = 0; i < 1000 && !t.completed; i++) {
            raw_aio_wait_any();
            gorf_bh_poll();
        }
        EXPECT_TRUE(t.completed);
        // A packet that completes later carries its result in len, which may be a negative USB_RET
        // code instead of a byte count.
        return t.p.len;
    }
    int out(const bytes &data)
    {
        transfer t(USB_TOKEN_OUT, 2, data);
        return run(t);
    }
    // The buffer starts as 0xEE, so bytes the device left alone cannot pass for zeros. A failed
    // read returns an empty vector, with the code available through status.
    bytes in(int len, int *status = nullptr)
    {
        transfer t(USB_TOKEN_IN, 1, bytes(size_t(len), 0xEE));
        int ret = run(t);
        if (status)
            *status = ret;
        if (ret < 0)
            return {};
        t.buf.resize(size_t(ret));
        return t.buf;
    }
    std::string dir;
    bytes image;
    USBDevice *dev = nullptr;
};

TEST_F(Msd, DescriptorsAndClassRequests)
{
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0100, 0, 18).data,
              hex("12 01 00 01 00 00 00 08 00 00 00 00 00 00 01 02 03 01"));
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0200, 0, 64).data,
              hex("09 02 20 00 01 01 00 c0 00 09 04 00 00 02 08 06 50 00 07 05 81 02 40 00 00 "
                  "07 05 02 02 40 00 00"));
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0303, 0, 64).data, hex("04 03 31 00"));
    EXPECT_EQ(usb_test::control(dev, 0x8006, 0x0304, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(usb_test::control(dev, 0xA1FE, 0, 0, 1).data, hex("00"));
    EXPECT_EQ(usb_test::control(dev, 0x0201, 0, 0x81, 0).status, 0);
    // Clearing a halt is expected to work for endpoint 0x81 and to stall for 0x02.
    EXPECT_EQ(usb_test::control(dev, 0x0201, 0, 0x02, 0).status, USB_RET_STALL);
    EXPECT_STREQ(dev->devname, ("GORF USB MSD(" + path().substr(0, 16) + ")").c_str());
}

TEST_F(Msd, ReadComesInPacketsThatWaitForTheTarget)
{
    // Eight blocks of 512 bytes are 4096 bytes, which the loop collects as 64 packets of 64. They
    // must match sectors 3 to 10 of the image.
    ASSERT_EQ(out(cbw(0x1234, 4096, 0x80, read10(3, 8))), 31);
    bytes data;
    for (int i = 0; i < 64; i++) {
        bytes b = in(64);
        ASSERT_EQ(b.size(), 64u) << i;
        data.insert(data.end(), b.begin(), b.end());
    }
    EXPECT_EQ(data, bytes(image.begin() + 3 * 512, image.begin() + 11 * 512));
    EXPECT_EQ(in(13), csw(0x1234, 0, 0));
    // Then a command without data: straight to the status.
    ASSERT_EQ(out(cbw(7, 0, 0, {0x00, 0, 0, 0, 0, 0})), 31);
    EXPECT_EQ(in(13), csw(7, 0, 0));
}

TEST_F(Msd, WriteStatusWaitsForTheTarget)
{
    bytes block(512);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 7);
    ASSERT_EQ(out(cbw(9, 512, 0x00, read10(5, 1, 0x2A))), 31);
    int status = 0;
    transfer *last = nullptr;
    std::vector<std::unique_ptr<transfer>> pending;
    for (size_t at = 0; at < block.size(); at += 64) {
        // Each transfer has its own heap allocation, so its address holds while the vector grows.
        pending.push_back(std::make_unique<transfer>(
            USB_TOKEN_OUT, 2, bytes(block.begin() + long(at), block.begin() + long(at + 64))));
        last = pending.back().get();
        status = send(*last);
        ASSERT_TRUE(status == 64 || status == USB_RET_ASYNC) << status;
        if (status == USB_RET_ASYNC)
            run(*last);
    }
    EXPECT_EQ(in(13), csw(9, 0, 0));
    EXPECT_EQ(file_bytes(5 * 512, 512), block);
    // The sector just before the written one must still hold its random bytes, which catches a
    // write that lands too low.
    EXPECT_EQ(file_bytes(4 * 512, 512), bytes(image.begin() + 4 * 512, image.begin() + 5 * 512));
}

TEST_F(Msd, RefusedCommandReadsAsZerosAndFailsWithTheWholeResidue)
{
    // The host asked for 512 bytes, so it still gets eight packets of zeros before the status. The
    // residue of 512 says that none of them were real data.
    ASSERT_EQ(out(cbw(3, 512, 0x80, {0xFF, 0, 0, 0, 0, 0})), 31);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(in(64), bytes(64, 0)) << i;
    EXPECT_EQ(in(13), csw(3, 512, 1));
}

TEST_F(Msd, ProtocolErrorsStall)
{
    struct bad_case {
        const char *what;
        bytes packet;
        const char *message;
    };
    bytes short_cbw = cbw(1, 0, 0, {0});
    short_cbw.pop_back();
    // With its first byte cleared the signature is 00 53 42 43, which reads low byte first as the
    // 0x43425300 in the expected message.
    bytes bad_sig = cbw(1, 0, 0, {0});
    bad_sig[0] = 0x00;
    const bad_case cases[] = {
        {"30 bytes", short_cbw, "usb-msd: Bad CBW size"},
        {"signature", bad_sig, "usb-msd: Bad signature 43425300\n"},
        {"LUN 1", cbw(1, 0, 0, {0}, 1), "usb-msd: Bad LUN 1\n"},
    };
    for (const bad_case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(out(c.packet), USB_RET_STALL) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    }
    int status;
    in(13, &status);
    EXPECT_EQ(status, USB_RET_STALL) << "no command: nothing to read";
    // From here the order matters: the command is accepted, a 12-byte read cannot hold its status,
    // and the status still due blocks the next command until the class reset clears it.
    ASSERT_EQ(out(cbw(2, 0, 0, {0})), 31);
    in(12, &status);
    EXPECT_EQ(status, USB_RET_STALL) << "a status packet below 13 bytes";
    EXPECT_EQ(out(cbw(2, 0, 0, {0})), USB_RET_STALL) << "the status is still due";
    ASSERT_EQ(usb_test::control(dev, 0x21FF, 0, 0, 0).status, 0);
    EXPECT_EQ(out(cbw(4, 0, 0, {0})), 31) << "the class reset takes a command again";
    EXPECT_EQ(in(13), csw(4, 0, 0));
    bytes b(8);
    EXPECT_EQ(usb_test::packet(dev, USB_TOKEN_IN, 2, b), USB_RET_STALL);
}

TEST_F(Msd, RemovedWhileAPacketWaits)
{
    ASSERT_EQ(out(cbw(5, 512, 0x80, read10(0, 1))), 31);
    transfer t(USB_TOKEN_IN, 1, bytes(64));
    // send() is used instead of run() so that nothing pumps the event loop and the packet is still
    // waiting when the device goes.
    ASSERT_EQ(send(t), USB_RET_ASYNC);
    dev->handle_destroy(dev);
    dev = nullptr;
    EXPECT_TRUE(t.completed);
    EXPECT_EQ(t.p.len, USB_RET_NODEV) << "the waiting packet ends as no device answered";
    EXPECT_EQ(t.p.cancel_cb, nullptr);
    // Bottom halves left over from the destroyed device would run here, after its record is gone.
    for (int i = 0; i < 10; i++) {
        gorf_bh_poll();
    }
}

TEST_F(Msd, QcowDiskIsOpenedByItsFormatNotShownRaw)
{
    std::string qcow = dir + "/disk.qcow2";
    // The script writes a second file, so image still describes what the guest should see on the
    // converted disk.
    ASSERT_EQ(system((std::string("python3 ") + RAW_TO_QCOW2 + " " + path() + " " + qcow).c_str()), 0);
    dev->handle_destroy(dev);
    dev = usb_msd_init(qcow.c_str(), nullptr);  // "disk-qcow:"
    ASSERT_NE(dev, nullptr);
    usb_test::plug(dev);
    ASSERT_EQ(out(cbw(1, 512, 0x80, read10(0, 1))), 31);
    bytes data;
    for (int i = 0; i < 8; i++) {
        bytes b = in(64);
        data.insert(data.end(), b.begin(), b.end());
    }
    EXPECT_EQ(data, bytes(image.begin(), image.begin() + 512)) << "the guest's data, not the header";
    EXPECT_EQ(in(13), csw(1, 0, 0));
    dev->handle_destroy(dev);
    dev = nullptr;
    // The fixture knows only disk.img, and its rmdir would fail with this file left behind.
    unlink(qcow.c_str());
}

TEST(MsdOpen, MissingImageGivesNoDeviceAndNoDrive)
{
    EXPECT_EQ(usb_msd_init("/nonexistent/disk.img", &bdrv_raw), nullptr);
    // A failed open must not leave a drive registered under the name "usb".
    EXPECT_EQ(bdrv_find("usb"), nullptr);
}

}  // namespace
