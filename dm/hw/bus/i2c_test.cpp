// The bus core with recording slaves: who answers an address, what each
// slave is told, and the bus's saved byte.
#include "dm/hw/bus/i2c.h"

#include "dm/savevm.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The i2c member has to come first: the callbacks get an i2c_slave pointer and cast it back to the
// whole recorder.
struct recorder {
    i2c_slave i2c;
    // Points at the fixture's log, shared by its slaves, so the order of calls across devices can
    // be checked.
    std::vector<std::string> *log;
    char name;
};

void rec_event(i2c_slave *s, i2c_event e)
{
    recorder *r = reinterpret_cast<recorder *>(s);
    // Indexed by i2c_event, so the strings must stay in the order of the enum's values 0 to 3.
    static const char *const names[] = {"recv", "send", "finish", "nack"};
    r->log->push_back(std::string(1, r->name) + ":" + names[e]);
}

int rec_recv(i2c_slave *s)
{
    // Answers with its own name, so a received byte tells which slave was asked.
    return reinterpret_cast<recorder *>(s)->name;
}

int rec_send(i2c_slave *s, uint8_t data)
{
    recorder *r = reinterpret_cast<recorder *>(s);
    r->log->push_back(std::string(1, r->name) + ":" + std::to_string(data));
    return data == 0xEE;  // the byte it refuses
}

class I2CBus : public ::testing::Test {
protected:
    recorder *attach(int address, char name)
    {
        recorder *r = reinterpret_cast<recorder *>(i2c_slave_init(bus, address, sizeof(recorder)));
        r->i2c.event = rec_event;
        r->i2c.recv = rec_recv;
        r->i2c.send = rec_send;
        r->log = &log;
        r->name = name;
        return r;
    }
    i2c_bus *bus = i2c_init_bus();
    std::vector<std::string> log;
};

TEST_F(I2CBus, IdleBusRefusesBytesAndAbsentAddressesLeaveTheTransfer)
{
    attach(0x20, 'a');
    EXPECT_EQ(i2c_send(bus, 1), -1);
    EXPECT_EQ(i2c_recv(bus), -1);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    EXPECT_TRUE(log.empty());

    ASSERT_EQ(i2c_start_transfer(bus, 0x20, 0), 0);
    EXPECT_EQ(i2c_bus_busy(bus), 1);
    // The failed lookup returns before current_dev changes, so the 7 sent next still reaches 'a'.
    EXPECT_EQ(i2c_start_transfer(bus, 0x21, 1), 1);
    EXPECT_EQ(i2c_send(bus, 7), 0) << "the transfer to 0x20 goes on";
    EXPECT_EQ(i2c_send(bus, 0xEE), 1) << "the slave's NACK reaches the master";
    i2c_end_transfer(bus);
    EXPECT_EQ(i2c_bus_busy(bus), 0);
    // 238 is 0xEE in decimal; the slave logs the byte before refusing it.
    EXPECT_EQ(log, (std::vector<std::string>{"a:send", "a:7", "a:238", "a:finish"}));
}

TEST_F(I2CBus, LastAttachedAnswersAndRepeatedStartSwitchesDevices)
{
    attach(0x50, 'a');
    attach(0x50, 'b');
    recorder *c = attach(0x51, 'c');
    // Both 'a' and 'b' hold 0x50 and 'b' is nearer the head. The second start moves straight to
    // 'c', which is why the log has no "b:finish".
    ASSERT_EQ(i2c_start_transfer(bus, 0x50, 0), 0);
    ASSERT_EQ(i2c_start_transfer(bus, 0x51, 1), 0);
    EXPECT_EQ(i2c_recv(bus), 'c');
    i2c_nack(bus);
    i2c_end_transfer(bus);
    EXPECT_EQ(log, (std::vector<std::string>{"b:send", "c:recv", "c:nack", "c:finish"}));

    // The list runs c, b, a, so once 'c' moves to 0x50 it is found before the other two.
    i2c_set_slave_address(&c->i2c, 0x50);
    log.clear();
    i2c_start_transfer(bus, 0x50, 1);
    EXPECT_EQ(i2c_recv(bus), 'c') << "the newest device with the address answers";
}

TEST_F(I2CBus, SavedByteNamesTheCurrentDevice)
{
    attach(0x33, 'a');
    char path[] = "/tmp/i2c_test_XXXXXX";
    // mkstemp creates the file and opens it; just the name is needed, as gorf_fopen opens it again
    // for each save and load.
    close(mkstemp(path));
    // Ends the transfer after writing, so a current device seen after load() was put there by the
    // load.
    auto save = [&](int busy) {
        if (busy)
            i2c_start_transfer(bus, 0x33, 0);
        GORFFile *f = gorf_fopen(path, "wb");
        i2c_bus_save(f, bus);
        gorf_fclose(f);
        i2c_end_transfer(bus);
    };
    auto load = [&] {
        GORFFile *f = gorf_fopen(path, "rb");
        i2c_bus_load(f, bus);
        gorf_fclose(f);
    };
    save(1);
    load();
    EXPECT_EQ(bus->current_dev, bus->dev);

    // The file still says 0x33, which no slave now answers: the load prints its message and leaves
    // the bus idle.
    bus->dev->address = 0x34;
    bus->current_dev = nullptr;
    testing::internal::CaptureStderr();
    load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "i2c_bus_load: I2C slave with address 33 disappeared\n");
    EXPECT_EQ(bus->current_dev, nullptr);

    // An idle bus saves 0. Setting current_dev by hand first shows that loading this byte does not
    // clear it.
    save(0);
    bus->current_dev = bus->dev;
    load();
    EXPECT_EQ(bus->current_dev, bus->dev) << "a saved 0 leaves the current device";
    unlink(path);
}

TEST_F(I2CBus, ARecordSmallerThanTheHeadIsASetUpError)
{
    // One byte short of the head is enough to stop the program, so the call runs in a death test's
    // child process.
    EXPECT_DEATH(i2c_slave_init(bus, 1, sizeof(i2c_slave) - 1), "I2C struct too small");
}

}  // namespace
