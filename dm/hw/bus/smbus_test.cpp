// The SMBus layer through its master operations and raw I2C sequences, on
// the EEPROM and on a device that claims any block length.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/smbus.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

constexpr int ROM = 0x50;

class SMBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The XOR gives each cell a different value, never equal to its own index, so a read from
        // a wrong offset shows up.
        for (int i = 0; i < 256; ++i)
            rom[i] = uint8_t(i ^ 0x5A);
        smbus_eeprom_device_init(bus, ROM, rom);
    }
    // The cast works because the i2c_slave is the first member of SMBusDevice.
    SMBusDevice *eeprom() { return reinterpret_cast<SMBusDevice *>(bus->dev); }
    i2c_bus *bus = i2c_init_bus();
    uint8_t rom[256];
};

TEST_F(SMBus, EepromByteAndWordOperations)
{
    // The command sets the offset to 0x10 and the read moves it to 0x11, which the next receive
    // uses without a command of its own.
    EXPECT_EQ(smbus_read_byte(bus, ROM, 0x10), 0x10 ^ 0x5A);
    EXPECT_EQ(smbus_receive_byte(bus, ROM), 0x11 ^ 0x5A) << "the offset moved on";
    smbus_send_byte(bus, ROM, 0xFF);
    EXPECT_EQ(smbus_receive_byte(bus, ROM), 0xFF ^ 0x5A);
    EXPECT_EQ(smbus_receive_byte(bus, ROM), 0x00 ^ 0x5A) << "wraps at 256";
    smbus_write_byte(bus, ROM, 0x20, 0xAB);
    EXPECT_EQ(rom[0x20], 0xAB);
    // A word travels low byte first: 0x34 goes to 0x30 and 0x12 to 0x31.
    smbus_write_word(bus, ROM, 0x30, 0x1234);
    EXPECT_EQ(rom[0x30], 0x34);
    EXPECT_EQ(rom[0x31], 0x12);
    EXPECT_EQ(smbus_read_word(bus, ROM, 0x30), 0x1234);
    // A quick command carries no data in either direction, so all there is to check is that the
    // layer returns to idle.
    smbus_quick_command(bus, ROM, 0);
    smbus_quick_command(bus, ROM, 1);
    EXPECT_EQ(eeprom()->mode, SMBUS_IDLE);
}

TEST_F(SMBus, EepromWritePastTheTopWrapsToZero)
{
    uint8_t data[10];
    for (int i = 0; i < 10; ++i)
        data[i] = uint8_t(0xC0 + i);
    // As raw bytes: command, then ten data bytes (no length byte).
    std::vector<uint8_t> write = {250};
    write.insert(write.end(), data, data + 10);
    EXPECT_EQ(bus_test::play(bus, ROM, {{write, {}}}), "");
    // Cells 250 to 255 take the first six bytes, 0xC0 to 0xC5; the other four, from 0xC6 on, land
    // in cells 0 to 3.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rom[250 + i], 0xC0 + i);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rom[i], 0xC6 + i);
    // The first cell after the wrapped bytes still holds its start pattern.
    EXPECT_EQ(rom[4], 4 ^ 0x5A);
}

TEST_F(SMBus, WritesBeyondTheBufferAreDroppedNotStored)
{
    // 40 bytes at command 0: the layer keeps 34, the EEPROM stores 33.
    std::vector<uint8_t> write(41, 0x77);
    write[0] = 0;
    EXPECT_EQ(bus_test::play(bus, ROM, {{write, {}}}), "");
    // One of the 34 buffered bytes is the command, so cells 0 to 32 are written and cell 33 is the
    // first to keep its pattern.
    EXPECT_EQ(rom[32], 0x77);
    EXPECT_EQ(rom[33], 33 ^ 0x5A);
}

TEST_F(SMBus, ProtocolErrorsAreReportedAndTheDeviceRecovers)
{
    struct row {
        const char *what;
        const char *message;
    };
    // The row index is also the case number in sequence below, so both must keep the same order.
    const row rows[] = {
        {"read with no command", "smbus: error: Read after write with no data\n"},
        {"stop during a read", "smbus: error: Unexpected stop during receive\n"},
        {"write after a read start", "smbus: error: Unexpected write in state 2\n"},
        {"NACK while writing", "smbus: error: Unexpected NACK in state 1\n"},
    };
    auto sequence = [&](int i) {
        switch (i) {
        case 0:
            // The direction turns to reading before any command byte was sent.
            i2c_start_transfer(bus, ROM, 0);
            i2c_start_transfer(bus, ROM, 1);
            break;
        case 1:
            i2c_start_transfer(bus, ROM, 0);
            i2c_send(bus, 3);
            i2c_start_transfer(bus, ROM, 1);
            // The master stops after this byte without a NACK, so the error comes from the shared
            // i2c_end_transfer.
            i2c_recv(bus);
            break;
        case 2:
            // A transfer that starts with a read is a receive byte, state 2, in which the master
            // may not send.
            i2c_start_transfer(bus, ROM, 1);
            i2c_send(bus, 3);
            break;
        case 3:
            i2c_start_transfer(bus, ROM, 0);
            // State 1 is collecting written data, where a NACK from the master has no place.
            i2c_nack(bus);
            break;
        }
        i2c_end_transfer(bus);
    };
    for (int i = 0; i < 4; ++i) {
        // The capture spans the whole sequence with its stop, so a second message would fail the
        // comparison too.
        testing::internal::CaptureStderr();
        sequence(i);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), rows[i].message) << rows[i].what;
        EXPECT_EQ(eeprom()->mode, SMBUS_IDLE) << rows[i].what;
        // An ordinary read must work right after each error.
        EXPECT_EQ(smbus_read_byte(bus, ROM, 0x42), 0x42 ^ 0x5A) << rows[i].what;
    }
}

// A device whose blocks claim a length of its choosing.
struct block_device {
    // First member, because block_read and the test cast between the two types.
    SMBusDevice dev;
    uint8_t length;
};

uint8_t block_read(SMBusDevice *dev, uint8_t, int n)
{
    // Byte 0 of a block is its length and data byte n follows as 0xA0 + n, so the last of 32 bytes
    // is 0xC0.
    return n == 0 ? reinterpret_cast<block_device *>(dev)->length : uint8_t(0xA0 + n);
}

std::vector<uint8_t> written;
void block_write(SMBusDevice *, uint8_t cmd, uint8_t *buf, int len)
{
    // Each write replaces the last record: the command first, then the bytes the layer handed
    // over.
    written.assign(1, cmd);
    written.insert(written.end(), buf, buf + len);
}

TEST_F(SMBus, BlockLengthsAreBounded)
{
    block_device *b =
        reinterpret_cast<block_device *>(smbus_device_init(bus, 0x60, sizeof(block_device)));
    b->dev.read_data = block_read;
    b->dev.write_data = block_write;
    uint8_t buf[32];
    memset(buf, 0, sizeof buf);
    b->length = 32;
    EXPECT_EQ(smbus_read_block(bus, 0x60, 1, buf), 32);
    EXPECT_EQ(buf[31], 0xA0 + 32);
    b->length = 33;
    // Clearing the buffer again lets the zero in buf[0] prove that nothing of the refused block
    // was stored.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(smbus_read_block(bus, 0x60, 1, buf), 0);
    EXPECT_EQ(buf[0], 0);

    uint8_t out[40];
    for (int i = 0; i < 40; ++i)
        out[i] = uint8_t(i);
    smbus_write_block(bus, 0x60, 9, out, 40);
    // The record is the command, the length byte and 32 data bytes, so index 33 holds out[31].
    ASSERT_EQ(written.size(), 2u + 32);
    EXPECT_EQ(written[0], 9);
    EXPECT_EQ(written[1], 32) << "the length byte is cut to 32";
    EXPECT_EQ(written[33], 31);
}

TEST_F(SMBus, ARecordSmallerThanTheDeviceIsASetUpError)
{
    // One byte short is the nearest size that must fail. The death test runs in a child process,
    // so this one carries on.
    EXPECT_DEATH(smbus_device_init(bus, 1, sizeof(SMBusDevice) - 1), "SMBus struct too small");
}

}  // namespace
