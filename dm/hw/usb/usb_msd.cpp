// Bulk-only mass storage over one drive: command block wrappers on the bulk
// OUT endpoint go to a SCSI disk target, its data and the status wrapper
// come back on bulk IN. A packet the target cannot serve yet waits and
// completes later.
#include "dm/block/block.h"
#include "dm/cutils.h"
#include "dm/hw/storage/scsi_disk.h"
#include "dm/hw/usb/usb_desc.h"
#include "dm/monitor/monitor.h"

#include <stdio.h>
#include <string.h>

namespace {

// A command starts in CBW, moves through DATAOUT or DATAIN if it carries data, and ends with the
// status, after which the mode is CBW again. Without data it goes from CBW straight to CSW.
enum USBMSDMode { USB_MSDM_CBW, USB_MSDM_DATAOUT, USB_MSDM_DATAIN, USB_MSDM_CSW };

#define CBW_SIGNATURE 0x43425355u
#define CSW_SIGNATURE 0x53425355u
#define CBW_SIZE 31
#define CSW_SIZE 13
#define BULK_PACKET 64  // the bulk endpoints' maximum packet size

#define MassStorageReset 0xFF
#define GetMaxLun 0xFE

// Joins two streams that advance at their own pace: scsi_buf and scsi_len are what is left of the
// target's chunk, usb_buf and usb_len what is left of the current packet. data_len counts the
// bytes the host has still to move for this command. packet is set only while a packet waits for
// the target. dev must stay first, because msd() casts a device pointer to the record.
struct MSDState {
    USBDevice dev;
    USBMSDMode mode;
    uint32_t scsi_len;
    uint8_t *scsi_buf;
    uint32_t usb_len;
    uint8_t *usb_buf;
    uint32_t data_len;
    uint32_t residue;
    uint32_t tag;
    BlockDriverState *bs;
    SCSIDevice *scsi_dev;
    int result;
    USBPacket *packet;
};

// Filled field by field rather than copied over: the wire form is 31 bytes, while the struct may
// be padded, and its numbers are little-endian on any host.
struct usb_msd_cbw {
    uint32_t sig;
    uint32_t tag;
    uint32_t data_len;
    uint8_t flags;
    uint8_t lun;
    uint8_t cmd_len;
    uint8_t cmd[16];
};

const uint8_t msd_dev_descriptor[] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01,
};

const uint8_t msd_config_descriptor[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

MSDState *msd(void *opaque)
{
    return static_cast<MSDState *>(opaque);
}

// Builds the value byte by byte, so alignment and host byte order do not matter: 55 53 42 43 gives
// 0x43425355.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Writes 13 bytes at usb_buf, so the caller must have pointed it at a packet of at least CSW_SIZE;
// handle_in checks that before both uses.
void usb_msd_send_status(MSDState *s)
{
    put_le32(s->usb_buf, CSW_SIGNATURE);
    put_le32(s->usb_buf + 4, s->tag);
    put_le32(s->usb_buf + 8, s->residue);
    s->usb_buf[12] = uint8_t(s->result);
}

// A whole packet of the bulk endpoints is copied inline, the library call
// costing more than the copy at that size.
inline void copy_bytes(uint8_t *to, const uint8_t *from, uint32_t len)
{
    if (len == BULK_PACKET)
        memcpy(to, from, BULK_PACKET);
    else
        memcpy(to, from, len);
}

inline void usb_msd_copy_data(MSDState *s)
{
    // Copies the shorter of the two remainders. A 512-byte chunk read in 64-byte packets takes
    // eight calls, and only the eighth empties it.
    uint32_t len = s->usb_len < s->scsi_len ? s->usb_len : s->scsi_len;
    if (s->mode == USB_MSDM_DATAIN)
        copy_bytes(s->usb_buf, s->scsi_buf, len);
    else
        copy_bytes(s->scsi_buf, s->usb_buf, len);
    s->usb_len -= len;
    s->scsi_len -= len;
    s->usb_buf += len;
    s->scsi_buf += len;
    s->data_len -= len;
    // Every counter is updated before the next chunk is asked for, because the target may answer
    // inside the call and re-enter usb_msd_command_complete, which sets scsi_len and scsi_buf
    // anew.
    if (s->scsi_len == 0) {
        if (s->mode == USB_MSDM_DATAIN)
            s->scsi_dev->read_data(s->scsi_dev, s->tag);
        else if (s->mode == USB_MSDM_DATAOUT)
            s->scsi_dev->write_data(s->scsi_dev, s->tag);
    }
}

// Copies while both sides have bytes: a target that hands over its next
// chunk inside the request for it leaves no packet waiting for nothing.
// Stops when a waiting packet was completed meanwhile.
inline void move_data(MSDState *s, USBPacket *waiting)
{
    while (s->usb_len && s->scsi_len && s->packet == waiting)
        usb_msd_copy_data(s);
}

void complete_packet(MSDState *s)
{
    USBPacket *p = s->packet;
    // Cleared before the callback, so a packet submitted from inside it can be recorded as the new
    // waiting one.
    s->packet = nullptr;
    p->complete_cb(p, p->complete_opaque);
}

void command_done(MSDState *s, uint32_t status)
{
    // Whatever the host still expected when the command ended becomes the residue of the status.
    // If it is not zero, it also tells data_packet to drop or zero the remaining packets.
    s->residue = s->data_len;
    s->result = status != 0;
    if (!s->packet) {
        if (s->data_len == 0)
            s->mode = USB_MSDM_CSW;
        return;
    }
    // The command ended short with a packet half served. Say 512 bytes were asked for and 36 came:
    // the residue is 476, the last 28 bytes of the 64-byte packet are zeroed, and data_len falls
    // to 448, which data_packet then fills with zeros over seven more packets.
    if (s->data_len) {
        s->data_len -= s->usb_len;
        if (s->mode == USB_MSDM_DATAIN)
            memset(s->usb_buf, 0, s->usb_len);
        s->usb_len = 0;
        if (s->data_len == 0)
            s->mode = USB_MSDM_CSW;
    } else if (s->mode == USB_MSDM_DATAOUT) {
        usb_msd_send_status(s);
        s->mode = USB_MSDM_CBW;
    } else {
        s->mode = USB_MSDM_CSW;
    }
    complete_packet(s);
}

void usb_msd_command_complete(void *opaque, int reason, uint32_t tag, uint32_t arg)
{
    MSDState *s = msd(opaque);
    if (tag != s->tag)
        fprintf(stderr, "usb-msd: Unexpected SCSI Tag 0x%x\n", tag);
    if (reason == SCSI_REASON_DONE) {
        command_done(s, arg);
        return;
    }
    // The chunk is kept even if no packet waits; the next data packet picks it up from here.
    s->scsi_len = arg;
    s->scsi_buf = s->scsi_dev->get_buf(s->scsi_dev, tag);
    USBPacket *waiting = s->packet;
    if (!waiting)
        return;
    move_data(s, waiting);
    // The packet may already have been completed by command_done during the copying. Comparing the
    // pointer prevents a second completion.
    if (s->packet == waiting && s->usb_len == 0)
        complete_packet(s);
}

void usb_msd_cancel_io(USBPacket *, void *opaque)
{
    MSDState *s = msd(opaque);
    s->scsi_dev->cancel_io(s->scsi_dev, s->tag);
    s->packet = nullptr;
    // Drops the rest of the chunk, so that a later packet does not copy from the cancelled
    // command's buffer.
    s->scsi_len = 0;
}

// Parks the packet: USB_RET_ASYNC tells the controller that the result comes later through
// complete_cb, unless it cancels first.
int wait(MSDState *s, USBPacket *p)
{
    p->cancel_cb = usb_msd_cancel_io;
    p->cancel_opaque = s;
    s->packet = p;
    return USB_RET_ASYNC;
}

// Checks length, signature and unit before any state is stored, so a refused wrapper leaves the
// mode and the tag as they were.
int take_cbw(MSDState *s, USBPacket *p)
{
    if (p->len != CBW_SIZE) {
        fprintf(stderr, "usb-msd: Bad CBW size");
        return USB_RET_STALL;
    }
    usb_msd_cbw cbw;
    cbw.sig = le32(p->data);
    cbw.tag = le32(p->data + 4);
    cbw.data_len = le32(p->data + 8);
    cbw.flags = p->data[12];
    cbw.lun = p->data[13];
    cbw.cmd_len = p->data[14];
    memcpy(cbw.cmd, p->data + 15, sizeof cbw.cmd);
    if (cbw.sig != CBW_SIGNATURE) {
        fprintf(stderr, "usb-msd: Bad signature %08x\n", cbw.sig);
        return USB_RET_STALL;
    }
    if (cbw.lun != 0) {
        fprintf(stderr, "usb-msd: Bad LUN %d\n", cbw.lun);
        return USB_RET_STALL;
    }
    s->tag = cbw.tag;
    s->data_len = cbw.data_len;
    if (s->data_len == 0)
        s->mode = USB_MSDM_CSW;
    else if (cbw.flags & 0x80)
        s->mode = USB_MSDM_DATAIN;
    else
        s->mode = USB_MSDM_DATAOUT;
    // Must be cleared before the command is sent: a target that finishes inside send_command has
    // command_done set it, and the old value would otherwise pass for this command's.
    s->residue = 0;
    s->scsi_dev->send_command(s->scsi_dev, s->tag, cbw.cmd, 0);
    // Zero means the command did not end early, so the first chunk is requested now. Otherwise the
    // target is done and must not be asked for data. A command without data is in CSW mode and
    // requests nothing either way.
    if (s->residue == 0) {
        if (s->mode == USB_MSDM_DATAIN)
            s->scsi_dev->read_data(s->scsi_dev, s->tag);
        else if (s->mode == USB_MSDM_DATAOUT)
            s->scsi_dev->write_data(s->scsi_dev, s->tag);
    }
    return CBW_SIZE;
}

// A data packet: copied as far as the target's chunk goes; after the
// command has ended the rest is dropped (out) or zeros (in).
// Inline: it runs for every bulk packet.
[[gnu::always_inline]] inline int data_packet(MSDState *s, USBPacket *p)
{
    s->usb_buf = p->data;
    s->usb_len = uint32_t(p->len);
    // This packet is not recorded as waiting yet, so null is the value s->packet must keep while
    // copying.
    move_data(s, nullptr);
    // Bytes are left over and the command has ended short, so no chunk will come for them. They
    // still count against data_len, and the mode turns to CSW when the host has moved all it
    // announced.
    if (s->residue && s->usb_len) {
        s->data_len -= s->usb_len;
        if (s->mode == USB_MSDM_DATAIN)
            memset(s->usb_buf, 0, s->usb_len);
        if (s->data_len == 0)
            s->mode = USB_MSDM_CSW;
        s->usb_len = 0;
    }
    return s->usb_len ? wait(s, p) : p->len;
}

inline int handle_out(MSDState *s, USBPacket *p)
{
    switch (s->mode) {
    case USB_MSDM_CBW:
        return take_cbw(s, p);
    case USB_MSDM_DATAOUT:
        // Refusing a packet longer than the rest keeps the unsigned data_len from wrapping below
        // zero.
        if (uint32_t(p->len) > s->data_len)
            return USB_RET_STALL;
        return data_packet(s, p);
    default:
        return USB_RET_STALL;
    }
}

inline int handle_in(MSDState *s, USBPacket *p)
{
    switch (s->mode) {
    case USB_MSDM_DATAOUT:
        // The status packet, before the target has finished writing.
        if (s->data_len != 0 || p->len < CSW_SIZE)
            return USB_RET_STALL;
        // The length is cut to 13 now, as command_done later writes only the bytes through usb_buf
        // and completes the packet as it stands.
        s->usb_buf = p->data;
        p->len = CSW_SIZE;
        return wait(s, p);
    case USB_MSDM_CSW:
        if (p->len < CSW_SIZE)
            return USB_RET_STALL;
        s->usb_buf = p->data;
        usb_msd_send_status(s);
        s->mode = USB_MSDM_CBW;
        return CSW_SIZE;
    // With 100 bytes left, a first 64-byte packet stays whole and the second is cut to 36, so
    // data_len ends at exactly 0.
    case USB_MSDM_DATAIN:
        // A packet that completes later does so with the bytes it carries.
        if (uint32_t(p->len) > s->data_len)
            p->len = int(s->data_len);
        return data_packet(s, p);
    default:
        return USB_RET_STALL;
    }
}

int usb_msd_handle_data(USBDevice *dev, USBPacket *p)
{
    MSDState *s = msd(dev);
    if (p->pid == USB_TOKEN_OUT && p->devep == 2)
        return handle_out(s, p);
    if (p->pid == USB_TOKEN_IN && p->devep == 1)
        return handle_in(s, p);
    return USB_RET_STALL;
}

int get_descriptor(int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_desc_copy(data, msd_dev_descriptor, sizeof msd_dev_descriptor);
    case USB_DT_CONFIG:
        return usb_desc_copy(data, msd_config_descriptor, sizeof msd_config_descriptor);
    case USB_DT_STRING: {
        static const char *const strings[] = {nullptr, "GORF 0.9.1", "GORF USB HARDDRIVE", "1"};
        return usb_desc_string(data, strings, 4, value & 0xFF);
    }
    default:
        return USB_RET_STALL;
    }
}

int usb_msd_handle_control(USBDevice *dev, int request, int value, int index, int, uint8_t *data)
{
    MSDState *s = msd(dev);
    int ret = usb_std_control(dev, {0x01, true, true}, request, value, index, data);
    if (ret != USB_REQ_NOT_STANDARD)
        return ret;
    switch (request) {
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(value, data);
    // Zero is the highest unit number, which matches take_cbw refusing any other unit.
    case ClassInterfaceRequest | GetMaxLun:
        data[0] = 0;
        return 1;
    case ClassInterfaceOutRequest | MassStorageReset:
        s->mode = USB_MSDM_CBW;
        return 0;
    default:
        return USB_RET_STALL;
    }
}

void usb_msd_handle_reset(USBDevice *dev)
{
    msd(dev)->mode = USB_MSDM_CBW;
}

// A packet still waiting when the device goes ends as one no device
// answered, so the controller never calls back into the freed record.
void usb_msd_handle_destroy(USBDevice *dev)
{
    MSDState *s = msd(dev);
    // Must come first, while the record is still whole: the callback is handed the packet with
    // USB_RET_NODEV as its length, and the cancel hook that points at this device is gone by then.
    if (s->packet) {
        s->packet->cancel_cb = nullptr;
        s->packet->len = USB_RET_NODEV;
        complete_packet(s);
    }
    // The target was created over the drive, so it is destroyed before the drive is deleted.
    s->scsi_dev->destroy(s->scsi_dev);
    bdrv_delete(s->bs);
    gorf_free(s);
}

}  // namespace

USBDevice *usb_msd_init(const char *filename, BlockDriver *drv)
{
    MSDState *s = static_cast<MSDState *>(gorf_mallocz(sizeof(MSDState)));
    if (!s)
        return nullptr;
    BlockDriverState *bs = bdrv_new("usb");
    // Tested left to right, so the open needs a drive and the key check an opened one. On any
    // failure the drive, if there is one, and the record are released here.
    if (!bs || bdrv_open2(bs, filename, 0, drv) < 0 || gorf_key_check(bs, filename)) {
        if (bs)
            bdrv_delete(bs);
        gorf_free(s);
        return nullptr;
    }
    s->bs = bs;
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_generic_handle_packet;
    s->dev.handle_reset = usb_msd_handle_reset;
    s->dev.handle_control = usb_msd_handle_control;
    s->dev.handle_data = usb_msd_handle_data;
    s->dev.handle_destroy = usb_msd_handle_destroy;
    snprintf(s->dev.devname, sizeof s->dev.devname, "GORF USB MSD(%.16s)", filename);
    // Passing s as the opaque value is what lets usb_msd_command_complete find this device. If it
    // fails, the drive still belongs to this function and is deleted below.
    s->scsi_dev = scsi_disk_init(bs, 0, usb_msd_command_complete, s);
    if (!s->scsi_dev) {
        bdrv_delete(bs);
        gorf_free(s);
        return nullptr;
    }
    usb_msd_handle_reset(&s->dev);
    return &s->dev;
}
