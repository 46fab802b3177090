/*
 * Carries SMBus transactions over an I2C bus, for devices as well as for the host. On the device
 * side, start, stop and NACK events and single bytes drive the state in mode; written bytes gather
 * in data_buf and reach the device's callbacks only at a stop or a repeated start. On the host
 * side, each function performs one whole transaction and leaves the bus released. An event out of
 * order puts a device in the confused state, which the next stop ends.
 */
#include "dm/hw/bus/smbus.h"

#include "dm/cpu_record.h"

#include <stdio.h>

namespace {

// The cast relies on the i2c_slave lying at the very start of SMBusDevice.
SMBusDevice *smbus_of(i2c_slave *s)
{
    return reinterpret_cast<SMBusDevice *>(s);
}

void quick_command(SMBusDevice *dev, uint8_t read)
{
    if (dev->quick_cmd)
        dev->quick_cmd(dev, read);
}

// The number of bytes tells the kind of write: none is a quick command, one is a sent byte, and
// more are a command with its data. Three bytes thus give write_data a length of 2.
void smbus_do_write(SMBusDevice *dev)
{
    if (dev->data_len == 0) {
        quick_command(dev, 0);
    } else if (dev->data_len == 1) {
        if (dev->send_byte)
            dev->send_byte(dev, dev->data_buf[0]);
    } else {
        dev->command = dev->data_buf[0];
        if (dev->write_data)
            dev->write_data(dev, dev->command, dev->data_buf + 1, dev->data_len - 1);
    }
}

void confused(SMBusDevice *dev, const char *what)
{
    fprintf(stderr, "smbus: error: %s in state %d\n", what, dev->mode);
    dev->mode = SMBUS_CONFUSED;
}

void start_recv(SMBusDevice *dev)
{
    switch (dev->mode) {
    case SMBUS_IDLE:
        dev->mode = SMBUS_RECV_BYTE;
        return;
    case SMBUS_WRITE_DATA:
        if (dev->data_len == 0) {
            fprintf(stderr, "smbus: error: Read after write with no data\n");
            dev->mode = SMBUS_CONFUSED;
            return;
        }
        // A single byte before the repeated start is only the command to read from, so send_byte
        // is not called. Longer writes are delivered before the read begins.
        if (dev->data_len == 1)
            dev->command = dev->data_buf[0];
        else
            smbus_do_write(dev);
        // From here data_len counts the bytes read, so it must start again at 0.
        dev->data_len = 0;
        dev->mode = SMBUS_READ_DATA;
        return;
    default:
        confused(dev, "Unexpected recv start condition");
    }
}

void finish(SMBusDevice *dev)
{
    switch (dev->mode) {
    case SMBUS_WRITE_DATA:
        smbus_do_write(dev);
        break;
    // Still being in this state means that no byte was fetched, since a receive moves on to
    // SMBUS_DONE. The transaction was therefore a quick command with the read bit.
    case SMBUS_RECV_BYTE:
        quick_command(dev, 1);
        break;
    case SMBUS_READ_DATA:
        fprintf(stderr, "smbus: error: Unexpected stop during receive\n");
        break;
    default:
        break;
    }
    dev->mode = SMBUS_IDLE;
    dev->data_len = 0;
}

void smbus_i2c_event(i2c_slave *s, i2c_event event)
{
    SMBusDevice *dev = smbus_of(s);
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE)
            dev->mode = SMBUS_WRITE_DATA;
        else
            confused(dev, "Unexpected send start condition");
        break;
    case I2C_START_RECV:
        start_recv(dev);
        break;
    case I2C_FINISH:
        finish(dev);
        break;
    case I2C_NACK:
        if (dev->mode == SMBUS_READ_DATA)
            dev->mode = SMBUS_DONE;
        else if (dev->mode != SMBUS_DONE)
            confused(dev, "Unexpected NACK");
        break;
    }
}

int smbus_i2c_recv(i2c_slave *s)
{
    SMBusDevice *dev = smbus_of(s);
    switch (dev->mode) {
    case SMBUS_RECV_BYTE: {
        int value = dev->receive_byte ? dev->receive_byte(dev) : 0;
        dev->mode = SMBUS_DONE;
        return value;
    }
    case SMBUS_READ_DATA: {
        // data_len is the index of the byte wanted, so the device can return a long value piece by
        // piece.
        int value = dev->read_data ? dev->read_data(dev, dev->command, dev->data_len) : 0;
        dev->data_len++;
        return value;
    }
    default:
        fprintf(stderr, "smbus: error: Unexpected read in state %d\n", dev->mode);
        dev->mode = SMBUS_CONFUSED;
        return 0;
    }
}

int smbus_i2c_send(i2c_slave *s, uint8_t data)
{
    SMBusDevice *dev = smbus_of(s);
    if (dev->mode != SMBUS_WRITE_DATA)
        fprintf(stderr, "smbus: error: Unexpected write in state %d\n", dev->mode);
    else if (dev->data_len < int(sizeof dev->data_buf))
        dev->data_buf[dev->data_len++] = data;
    return 0;
}

// Command, then a repeated start to read.
void start_read_of(i2c_bus *bus, int addr, uint8_t command)
{
    i2c_start_transfer(bus, addr, 0);
    i2c_send(bus, command);
    i2c_start_transfer(bus, addr, 1);
}

// The NACK must come before the stop: it takes the device from reading to done, and without it
// finish reports an unexpected stop.
void end_read(i2c_bus *bus)
{
    i2c_nack(bus);
    i2c_end_transfer(bus);
}

const i2c_slave_ops smbus_ops = {smbus_i2c_event, smbus_i2c_recv, smbus_i2c_send};

}  // namespace

SMBusDevice *smbus_device_init(i2c_bus *bus, int address, int size)
{
    if (size < int(sizeof(SMBusDevice)))
        hw_error("SMBus struct too small");
    return smbus_of(i2c_slave_init_ops(bus, address, size, smbus_ops));
}

void smbus_quick_command(i2c_bus *bus, int addr, int read)
{
    i2c_start_transfer(bus, addr, read);
    i2c_end_transfer(bus);
}

uint8_t smbus_receive_byte(i2c_bus *bus, int addr)
{
    i2c_start_transfer(bus, addr, 1);
    uint8_t data = uint8_t(i2c_recv(bus));
    end_read(bus);
    return data;
}

void smbus_send_byte(i2c_bus *bus, int addr, uint8_t data)
{
    i2c_start_transfer(bus, addr, 0);
    i2c_send(bus, data);
    i2c_end_transfer(bus);
}

uint8_t smbus_read_byte(i2c_bus *bus, int addr, uint8_t command)
{
    start_read_of(bus, addr, command);
    uint8_t data = uint8_t(i2c_recv(bus));
    end_read(bus);
    return data;
}

void smbus_write_byte(i2c_bus *bus, int addr, uint8_t command, uint8_t data)
{
    i2c_start_transfer(bus, addr, 0);
    i2c_send(bus, command);
    i2c_send(bus, data);
    i2c_end_transfer(bus);
}

uint16_t smbus_read_word(i2c_bus *bus, int addr, uint8_t command)
{
    start_read_of(bus, addr, command);
    // Two separate statements fix the order of the receives, low byte first: 0x34 and then 0x12
    // give 0x1234.
    uint16_t low = uint8_t(i2c_recv(bus));
    uint16_t high = uint8_t(i2c_recv(bus));
    end_read(bus);
    return uint16_t(low | high << 8);
}

void smbus_write_word(i2c_bus *bus, int addr, uint8_t command, uint16_t data)
{
    i2c_start_transfer(bus, addr, 0);
    i2c_send(bus, command);
    i2c_send(bus, uint8_t(data));
    i2c_send(bus, uint8_t(data >> 8));
    i2c_end_transfer(bus);
}

// data needs room for 32 bytes, as the device chooses the length.
int smbus_read_block(i2c_bus *bus, int addr, uint8_t command, uint8_t *data)
{
    start_read_of(bus, addr, command);
    int len = uint8_t(i2c_recv(bus));
    // A length above 32 is treated as an empty block: no data bytes are fetched, and the caller
    // gets 0.
    if (len > 32)
        len = 0;
    for (int i = 0; i < len; i++)
        data[i] = uint8_t(i2c_recv(bus));
    end_read(bus);
    return len;
}

void smbus_write_block(i2c_bus *bus, int addr, uint8_t command, const uint8_t *data, int len)
{
    // The count sent always matches the bytes that follow: a len of 40 sends 32 and the first 32
    // bytes, and a negative one sends 0 alone.
    if (len > 32)
        len = 32;
    if (len < 0)
        len = 0;
    i2c_start_transfer(bus, addr, 0);
    i2c_send(bus, command);
    i2c_send(bus, uint8_t(len));
    for (int i = 0; i < len; i++)
        i2c_send(bus, data[i]);
    i2c_end_transfer(bus);
}
