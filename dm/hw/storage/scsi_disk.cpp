// The SCSI disk and CD-ROM target: one request per command tag, replies
// prepared in the request's buffer, sectors moved in chunks of at most 256
// through asynchronous block requests, and sense data for the command that
// ended in CHECK CONDITION.
#include "dm/hw/storage/scsi_disk.h"

#include "dm/hw/storage/cdrom.h"
#include "dm/osdep.h"
#include "dm/vyrstore.h"

#include <stdio.h>
#include <string.h>

namespace {

// Each command becomes a SCSIRequest, found again by its tag. scsi_send_command decodes the
// command and either finishes it without data or returns a signed byte count; the host adapter
// then calls read_data or write_data repeatedly and hears through the completion callback when the
// buffer is ready or the command has ended. Sector data passes through asynchronous block
// callbacks, while prepared replies skip them. Finishing a request moves it to a free list shared
// by all targets, so a pointer to it no longer stands for that command.
constexpr int CHUNK_SECTORS = SCSI_DMA_BUF_SIZE / 512;

// One command in progress, or an entry of free_requests. sector and sector_count are in 512-byte
// units whatever the target's block size.
struct SCSIRequest {
    SCSIDeviceState *dev;
    uint32_t tag;
    int64_t sector;
    int64_t sector_count;  // -1: a prepared reply not yet announced
    int buf_len;
    uint8_t *dma_buf;
    BlockDriverAIOCB *aiocb;
    // Block requests may complete inside the call that starts them; the
    // handle is kept only while its own request is still outstanding.
    unsigned aio_seq;
    bool aio_pending;
    SCSIRequest *next;
};

// Finished records keep their buffers for later commands of any target.
SCSIRequest *free_requests;

}  // namespace

struct SCSIDeviceState {
    BlockDriverState *bdrv;
    SCSIRequest *requests;
    int cluster_size;  // 512-byte sectors per block
    uint8_t sense_key;  // of the last completed command
    uint8_t asc;
    int tcq;
    scsi_completionfn completion;
    void *opaque;
};

namespace {

// Takes a finished record or allocates one with a buffer aligned to 4096 bytes; returns null when
// memory runs out. aio_seq is not reset, because scsi_start_aio may compare it after the record
// was finished and reused within its own call.
SCSIRequest *scsi_new_request(SCSIDeviceState *s, uint32_t tag)
{
    SCSIRequest *r = free_requests;
    if (r) {
        free_requests = r->next;
    } else {
        r = static_cast<SCSIRequest *>(gorf_mallocz(sizeof(SCSIRequest)));
        if (!r)
            return nullptr;
        r->dma_buf = static_cast<uint8_t *>(gorf_memalign(4096, SCSI_DMA_BUF_SIZE));
        if (!r->dma_buf) {
            gorf_free(r);
            return nullptr;
        }
    }
    r->dev = s;
    r->tag = tag;
    r->sector = 0;
    r->sector_count = 0;
    r->buf_len = 0;
    r->aiocb = nullptr;
    r->aio_pending = false;
    r->next = s->requests;
    s->requests = r;
    return r;
}

// Moves r to the free list, where the next command of any target may take it, so callers must
// first copy what they still need.
void scsi_remove_request(SCSIRequest *r)
{
    SCSIDeviceState *s = r->dev;
    SCSIRequest **p = &s->requests;
    while (*p && *p != r)
        p = &(*p)->next;
    if (*p)
        *p = r->next;
    else
        fprintf(stderr, "scsi-disk: Orphaned request\n");
    r->dev = nullptr;
    r->next = free_requests;
    free_requests = r;
}

SCSIRequest *scsi_find_request(SCSIDeviceState *s, uint32_t tag)
{
    SCSIRequest *r = s->requests;
    while (r && r->tag != tag)
        r = r->next;
    return r;
}

// Ends a request without telling the adapter. The cancel comes before the record is released,
// because the block request may still be using its buffer.
void scsi_drop_request(SCSIRequest *r)
{
    if (r->aio_pending && r->aiocb)
        bdrv_aio_cancel(r->aiocb);
    r->aio_pending = false;
    r->aiocb = nullptr;
    scsi_remove_request(r);
}

// Completes with the given sense: none is GOOD, anything else CHECK CONDITION.
void scsi_command_complete(SCSIRequest *r, int sense_key, int asc)
{
    // Target and tag are copied first, and the sense is stored before the callback, because the
    // adapter may send its next command from inside it and that command may take this same record.
    SCSIDeviceState *s = r->dev;
    uint32_t tag = r->tag;
    s->sense_key = uint8_t(sense_key);
    s->asc = uint8_t(asc);
    scsi_remove_request(r);
    uint32_t status = sense_key == SENSE_NONE ? SCSI_STATUS_GOOD : SCSI_STATUS_CHECK_CONDITION;
    s->completion(s->opaque, SCSI_REASON_DONE, tag, status);
}

// Starts a block request for r (a flush for a negative count); false when
// none could be started.
bool scsi_start_aio(SCSIRequest *r, int nb_sectors, bool write, BlockDriverCompletionFunc *cb)
{
    unsigned seq = ++r->aio_seq;
    r->aio_pending = true;
    BlockDriverState *bs = r->dev->bdrv;
    BlockDriverAIOCB *acb;
    if (nb_sectors < 0)
        acb = bdrv_aio_flush(bs, cb, r);
    else if (write)
        acb = bdrv_aio_write(bs, r->sector, r->dma_buf, nb_sectors, cb, r);
    else
        acb = bdrv_aio_read(bs, r->sector, r->dma_buf, nb_sectors, cb, r);
    if (!acb) {
        if (r->aio_seq == seq)
            r->aio_pending = false;
        return false;
    }
    // If the callback ran inside the submit, aio_pending is false again; if another request was
    // started as well, aio_seq has moved on, for instance to 6 when seq is 5. In both cases acb
    // belongs to a finished request and must not be kept for a later cancel.
    if (r->aio_seq == seq && r->aio_pending)
        r->aiocb = acb;
    return true;
}

// The first thing every block completion does.
void scsi_aio_done(SCSIRequest *r)
{
    r->aio_pending = false;
    r->aiocb = nullptr;
}

void scsi_read_complete(void *opaque, int ret)
{
    SCSIRequest *r = static_cast<SCSIRequest *>(opaque);
    scsi_aio_done(r);
    if (ret < 0) {
        scsi_command_complete(r, SENSE_HARDWARE_ERROR, ASC_UNRECOVERED_READ_ERROR);
        return;
    }
    SCSIDeviceState *s = r->dev;
    s->completion(s->opaque, SCSI_REASON_DATA, r->tag, uint32_t(r->buf_len));
}

// Called once per chunk and once more to finish. A prepared reply is announced by the first call
// and completed by the second; a 300-sector read has chunks of 256 and 44 sectors, and the call
// that finds sector_count 0 reports GOOD.
void scsi_read_data(SCSIDevice *d, uint32_t tag)
{
    SCSIDeviceState *s = d->state;
    SCSIRequest *r = scsi_find_request(s, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad read tag 0x%x\n", tag);
        return;
    }
    if (r->sector_count == -1) {
        // Set before the callback, which may call scsi_read_data again at once.
        r->sector_count = 0;
        s->completion(s->opaque, SCSI_REASON_DATA, r->tag, uint32_t(r->buf_len));
        return;
    }
    if (r->sector_count == 0) {
        scsi_command_complete(r, SENSE_NONE, ASC_NONE);
        return;
    }
    int n = r->sector_count < CHUNK_SECTORS ? int(r->sector_count) : CHUNK_SECTORS;
    r->buf_len = n * 512;
    if (!scsi_start_aio(r, n, false, scsi_read_complete)) {
        scsi_command_complete(r, SENSE_HARDWARE_ERROR, ASC_NONE);
        return;
    }
    r->sector += n;
    r->sector_count -= n;
}

void scsi_write_complete(void *opaque, int ret)
{
    SCSIRequest *r = static_cast<SCSIRequest *>(opaque);
    scsi_aio_done(r);
    if (ret < 0) {
        // The guest hears of it; the run goes on.
        fprintf(stderr, "scsi-disc: IO write error\n");
        scsi_command_complete(r, SENSE_MEDIUM_ERROR, ASC_WRITE_ERROR);
        return;
    }
    if (r->sector_count == 0) {
        scsi_command_complete(r, SENSE_NONE, ASC_NONE);
        return;
    }
    int64_t len = r->sector_count * 512;
    r->buf_len = len < SCSI_DMA_BUF_SIZE ? int(len) : SCSI_DMA_BUF_SIZE;
    SCSIDeviceState *s = r->dev;
    s->completion(s->opaque, SCSI_REASON_DATA, r->tag, uint32_t(r->buf_len));
}

// The first call finds buf_len 0 and writes nothing: it goes through scsi_write_complete, which
// asks for the first chunk. A later call writes the buf_len bytes the adapter has put in the
// buffer. Only an unknown tag returns 1; a request that cannot be started is reported through the
// completion callback.
int scsi_write_data(SCSIDevice *d, uint32_t tag)
{
    SCSIRequest *r = scsi_find_request(d->state, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad write tag 0x%x\n", tag);
        return 1;
    }
    if (r->aio_pending) {
        // A second write from the same buffer would race the first.
        fprintf(stderr, "scsi-disk: Data transfer already in progress\n");
        return 0;
    }
    int n = r->buf_len / 512;
    if (n == 0) {
        scsi_write_complete(r, 0);
        return 0;
    }
    if (!scsi_start_aio(r, n, true, scsi_write_complete)) {
        scsi_command_complete(r, SENSE_HARDWARE_ERROR, ASC_NONE);
        return 0;
    }
    r->sector += n;
    r->sector_count -= n;
    return 0;
}

void scsi_flush_cb(void *opaque, int ret)
{
    SCSIRequest *r = static_cast<SCSIRequest *>(opaque);
    scsi_aio_done(r);
    if (ret < 0) {
        fprintf(stderr, "scsi-disk: IO error on flush: %s\n", strerror(-ret));
        scsi_command_complete(r, SENSE_HARDWARE_ERROR, ASC_NONE);
        return;
    }
    scsi_command_complete(r, SENSE_NONE, ASC_NONE);
}

void scsi_cancel_io(SCSIDevice *d, uint32_t tag)
{
    if (SCSIRequest *r = scsi_find_request(d->state, tag))
        scsi_drop_request(r);
}

// The pointer is good only until the command ends, since the buffer may then serve another
// request.
uint8_t *scsi_get_buf(SCSIDevice *d, uint32_t tag)
{
    SCSIRequest *r = scsi_find_request(d->state, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad buffer tag 0x%x\n", tag);
        return nullptr;
    }
    return r->dma_buf;
}

// Dropped records go to the shared free list and are not freed here, and the block device is left
// open.
void scsi_destroy(SCSIDevice *d)
{
    // Completions of requests still outstanding must not reach freed state.
    while (d->state->requests)
        scsi_drop_request(d->state->requests);
    gorf_free(d->state);
    gorf_free(d);
}

// ---- Commands ----

struct Cdb {
    const uint8_t *buf;
    uint64_t lba;
    // Blocks for reads and writes, an allocation length in bytes for commands that send a reply.
    uint32_t len;
};

// How a command goes on after it was decoded.
enum class Next {
    complete,  // no data: GOOD at once
    reply,     // a reply prepared in the buffer
    sectors,   // sectors to move
    later,     // it completes by itself (or has already)
};

// The block size tells the two kinds apart: scsi_disk_init sets 4 sectors, or 2048 bytes, for a
// CD-ROM and 1 otherwise.
bool is_cdrom(SCSIDeviceState *s)
{
    return s->cluster_size == 4;
}

// Returns 0 for a missing medium, which scsi_rw and scsi_read_capacity report as not ready. A
// partial last block is not counted: 7 sectors on a CD-ROM make 1 block.
int64_t medium_blocks(SCSIDeviceState *s)
{
    if (!bdrv_is_inserted(s->bdrv))
        return 0;
    uint64_t sectors = 0;
    bdrv_get_geometry(s->bdrv, &sectors);
    return int64_t(sectors / unsigned(s->cluster_size));
}

// Completes the command and yields Next::later, so callers can return the result directly. They
// must not use r after it.
Next fail(SCSIRequest *r, int sense_key, int asc)
{
    scsi_command_complete(r, sense_key, asc);
    return Next::later;
}

Next illegal(SCSIRequest *r, int asc = ASC_INV_FIELD_IN_CMD_PACKET)
{
    return fail(r, SENSE_ILLEGAL_REQUEST, asc);
}

// Cuts the reply to the length the initiator allows; a limit of 0 gives buf_len 0, which
// scsi_send_command completes without data.
Next reply(SCSIRequest *r, int len, uint32_t alloc)
{
    r->buf_len = uint32_t(len) < alloc ? len : int(alloc);
    return Next::reply;
}

// Reads and writes: the range is checked against the medium before any
// data moves. A 6-byte command's length 0 means 256 blocks.
Next scsi_rw(SCSIRequest *r, const Cdb &c)
{
    SCSIDeviceState *s = r->dev;
    uint64_t len = c.len;
    // Opcodes of 6-byte commands have their top three bits zero. A 10-byte command's length 0
    // stays 0 and, if the address is in range, completes without data.
    if ((c.buf[0] & 0xE0) == 0 && len == 0)
        len = 256;
    int64_t blocks = medium_blocks(s);
    if (blocks == 0)
        return fail(r, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    if (c.lba + len > uint64_t(blocks))
        return illegal(r, ASC_LOGICAL_BLOCK_OOR);
    uint64_t sectors = len * unsigned(s->cluster_size);
    // The byte count must fit the int32_t that scsi_send_command returns.
    if (sectors * 512 > INT32_MAX)
        return illegal(r);
    // On a CD-ROM, block 16 with length 2 becomes sector 64 and count 8.
    r->sector = int64_t(c.lba * unsigned(s->cluster_size));
    r->sector_count = int64_t(sectors);
    return sectors ? Next::sectors : Next::complete;
}

// Builds 18 bytes of fixed-format sense, where byte 7 counts the 10 bytes after it. This command's
// own GOOD completion then clears the stored sense, so a second REQUEST SENSE in a row reports
// none.
Next scsi_request_sense(SCSIRequest *r, const Cdb &c)
{
    if (c.len < 4)
        return illegal(r);
    uint8_t *b = r->dma_buf;
    memset(b, 0, 18);
    b[0] = 0xF0;
    b[2] = r->dev->sense_key;
    b[7] = 10;
    b[12] = r->dev->asc;
    return reply(r, 18, c.len);
}

void put_string(uint8_t *p, int size, const char *text)
{
    memset(p, ' ', size_t(size));
    size_t n = strlen(text);
    memcpy(p, text, n < size_t(size) ? n : size_t(size));
}

Next scsi_inquiry_vpd(SCSIRequest *r, const Cdb &c)
{
    SCSIDeviceState *s = r->dev;
    uint8_t *b = r->dma_buf;
    if (c.len < 4) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (EVPD[%02X]) buffer size %d is less than 4\n",
                c.buf[2], int(c.len));
        return illegal(r);
    }
    b[0] = is_cdrom(s) ? 5 : 0;
    b[1] = c.buf[2];
    b[2] = 0;
    switch (c.buf[2]) {
    case 0x00: {
        static const uint8_t pages[] = {0x00, 0x80, 0x83};
        b[3] = sizeof(pages);
        memcpy(b + 4, pages, sizeof(pages));
        return reply(r, 4 + sizeof(pages), c.len);
    }
    case 0x80:
        b[3] = 1;
        b[4] = '0';
        return reply(r, 5, c.len);
    case 0x83: {
        const char *name = bdrv_get_device_name(s->bdrv);
        int n = int(strlen(name));
        // The cap keeps the length bytes in range: 247 characters give b[3] = 251 and a reply of
        // 255 bytes.
        if (n > 247)
            n = 247;
        b[3] = uint8_t(n + 4);
        b[4] = 0x02;
        b[5] = 0x00;
        b[6] = 0x00;
        b[7] = uint8_t(n);
        memcpy(b + 8, name, size_t(n));
        return reply(r, 8 + n, c.len);
    }
    default:
        fprintf(stderr, "scsi-disk: Error: unsupported Inquiry (EVPD[%02X]) buffer size %d\n",
                c.buf[2], int(c.len));
        return illegal(r);
    }
}

Next scsi_inquiry(SCSIRequest *r, const Cdb &c)
{
    SCSIDeviceState *s = r->dev;
    if (c.buf[1] & 2) {
        fprintf(stderr, "scsi-disk: optional INQUIRY command support request not implemented\n");
        return illegal(r);
    }
    if (c.buf[1] & 1)
        return scsi_inquiry_vpd(r, c);
    if (c.buf[2]) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) page or code is non-zero [%02X]\n",
                c.buf[2]);
        return illegal(r);
    }
    if (c.len <= 4) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) buffer size %d is less than 5\n",
                int(c.len));
        return illegal(r);
    }
    if (c.len < 36)
        fprintf(stderr,
                "scsi-disk: Error: Inquiry (STANDARD) buffer size %d is less than 36 (TODO: only "
                "5 required)\n",
                int(c.len));
    uint8_t *b = r->dma_buf;
    memset(b, 0, 36);
    b[0] = is_cdrom(s) ? 5 : 0;
    b[1] = is_cdrom(s) ? 0x80 : 0;
    b[2] = 3;
    b[3] = 2;
    // Counts the bytes after this one: 36 - 5 = 31. It stays 31 even when reply cuts the data to a
    // limit of 5 to 35 bytes.
    b[4] = 31;
    b[7] = s->tcq ? 0x12 : 0x10;
    put_string(b + 8, 7, "GORF");
    put_string(b + 16, 15, is_cdrom(s) ? "GORF CD-ROM" : "GORF HARDDISK");
    memcpy(b + 32, "0.9.", 4);
    return reply(r, 36, c.len);
}

// Mode pages after a 4-byte header (6-byte command) or an 8-byte one
// (10-byte command), each with its own length field.
Next scsi_mode_sense(SCSIRequest *r, const Cdb &c)
{
    SCSIDeviceState *s = r->dev;
    bool ten = c.buf[0] == 0x5A;
    int page = c.buf[2] & 0x3F;
    uint8_t *b = r->dma_buf;
    int header = ten ? 8 : 4;
    memset(b, 0, size_t(header));
    if (is_cdrom(s))
        b[ten ? 3 : 2] = 0x80;  // write protected
    uint8_t *p = b + header;
    // Page 0x3F asks for all pages; a page that matches neither block gets the header alone.
    if (page == 0x08 || page == 0x3F) {
        memset(p, 0, 20);
        p[0] = 0x08;
        p[1] = 0x12;
        p[2] = 0x04;  // write cache enabled
        p += 20;
    }
    if (is_cdrom(s) && (page == 0x2A || page == 0x3F)) {
        static const uint8_t caps[22] = {0x2A, 0x14, 0x03, 0x00, 0x7F, 0xFF, 0x2D, 0x00,
                                         0x22, 0x60, 0x00, 0x00, 0x08, 0x00, 0x0B, 0x00,
                                         0x00, 0x00, 0x0B, 0x00, 0x0B, 0x00};
        memcpy(p, caps, sizeof(caps));
        if (bdrv_is_locked(s->bdrv))
            p[6] = 0x2F;
        p += sizeof(caps);
    }
    int total = int(p - b);
    // The length field does not count itself. For page 0x3F on a CD-ROM, the 10-byte command
    // builds 8 + 20 + 22 = 50 bytes and stores 48; the 6-byte command builds 46 and stores 45.
    if (ten)
        cpu_to_ube16(b, unsigned(total - 2));
    else
        b[0] = uint8_t(total - 1);
    return reply(r, total, c.len);
}

Next scsi_read_capacity(SCSIRequest *r)
{
    SCSIDeviceState *s = r->dev;
    int64_t blocks = medium_blocks(s);
    if (blocks == 0)
        return fail(r, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    // The reply holds the last block's address, not the count, capped to 32 bits. A CD-ROM of 1000
    // blocks answers 999 and 2048. The check for 0 above keeps blocks - 1 from going negative.
    uint64_t last = uint64_t(blocks - 1);
    cpu_to_ube32(r->dma_buf, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(last));
    cpu_to_ube32(r->dma_buf + 4, unsigned(s->cluster_size) * 512);
    r->buf_len = 8;
    return Next::reply;
}

Next scsi_read_toc(SCSIRequest *r, const Cdb &c)
{
    int format = c.buf[2] & 0x0F;
    int msf = c.buf[1] & 2;
    int start_track = c.buf[6];
    int blocks = int(medium_blocks(r->dev));
    uint8_t *b = r->dma_buf;
    int len = cdrom_toc_reply(format, blocks, b, msf, start_track);
    if (len <= 0)
        return illegal(r);
    return reply(r, len, c.len);
}

Next scsi_prevent_allow(SCSIRequest *r, const Cdb &c)
{
    BlockDriverState *bs = r->dev->bdrv;
    int lock = c.buf[4] & 1;
    // Acts only on a change, and the store is told after the new state has been set.
    if (lock != bdrv_is_locked(bs)) {
        bdrv_set_locked(bs, lock);
        vyrstore_set_device_locked(bdrv_get_device_name(bs));
    }
    return Next::complete;
}

// The flush may complete, and so end r, before scsi_start_aio returns; Next::later covers both
// cases.
Next scsi_synchronize_cache(SCSIRequest *r)
{
    if (!scsi_start_aio(r, -1, false, scsi_flush_cb))
        return fail(r, SENSE_HARDWARE_ERROR, ASC_NONE);
    return Next::later;
}

// Zeroes len bytes and sets a single one. For REPORT LUNS, byte 3 becomes 8, the length of the one
// entry after the 8-byte header, and that entry's zeros name LUN 0.
Next scsi_fixed_reply(SCSIRequest *r, int len, int byte, uint8_t value, uint32_t alloc)
{
    memset(r->dma_buf, 0, size_t(len));
    r->dma_buf[byte] = value;
    return reply(r, len, alloc);
}

Next scsi_execute(SCSIRequest *r, const Cdb &c)
{
    switch (c.buf[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x1B:  // START STOP UNIT
        return Next::complete;
    case 0x03: return scsi_request_sense(r, c);
    case 0x08:
    case 0x28:
    case 0x0A:
    case 0x2A: return scsi_rw(r, c);
    case 0x12: return scsi_inquiry(r, c);
    case 0x16:
    case 0x17: return (c.buf[1] & 1) ? illegal(r) : Next::complete;  // RESERVE, RELEASE (6)
    case 0x56:
    case 0x57: return (c.buf[1] & 3) ? illegal(r) : Next::complete;  // RESERVE, RELEASE (10)
    case 0x1A:
    case 0x5A: return scsi_mode_sense(r, c);
    case 0x1E: return scsi_prevent_allow(r, c);
    case 0x25: return scsi_read_capacity(r);
    case 0x35: return scsi_synchronize_cache(r);
    case 0x43: return scsi_read_toc(r, c);
    case 0x46: return scsi_fixed_reply(r, 8, 7, 0x08, c.len);  // GET CONFIGURATION: CD-ROM
    case 0xA0:  // REPORT LUNS: LUN 0 alone
        return c.len < 16 ? illegal(r) : scsi_fixed_reply(r, 16, 3, 8, c.len);
    default: return illegal(r, ASC_ILLEGAL_OPCODE);
    }
}

// Fields by command group; false for the groups without a known length.
bool scsi_decode(const uint8_t *buf, Cdb *c)
{
    c->buf = buf;
    // The top three opcode bits select the layout: 0x28 gives 1, 0x5A gives 2 and 0xA0 gives 5.
    switch (buf[0] >> 5) {
    case 0:
        // The top three bits of byte 1 are not part of the address; scsi_send_command rejects the
        // command if they are set. Bytes 08 01 02 03 give block 0x10203.
        c->lba = uint32_t((buf[1] & 0x1F) << 16 | buf[2] << 8 | buf[3]);
        c->len = buf[4];
        return true;
    case 1:
    case 2:
        c->lba = ube32_to_cpu(buf + 2);
        c->len = ube16_to_cpu(buf + 7);
        return true;
    case 4:
        c->lba = ube32_to_cpu(buf + 2);
        c->len = ube32_to_cpu(buf + 10);
        return true;
    case 5:
        c->lba = ube32_to_cpu(buf + 2);
        c->len = ube32_to_cpu(buf + 6);
        return true;
    default:
        fprintf(stderr, "scsi-disk: Unsupported command length, command %x\n", buf[0]);
        return false;
    }
}

// Returns the number of bytes to move, positive towards the adapter and negative from it, or 0
// when the command has ended or will end through the callback without a data call.
int32_t scsi_send_command(SCSIDevice *d, uint32_t tag, const uint8_t *buf, int lun)
{
    SCSIDeviceState *s = d->state;
    // Two requests with one tag could not be told apart by scsi_find_request, so the older is
    // dropped, with no completion for it.
    if (SCSIRequest *old = scsi_find_request(s, tag)) {
        fprintf(stderr, "scsi-disk: Tag 0x%x already in use\n", tag);
        scsi_drop_request(old);
    }
    SCSIRequest *r = scsi_new_request(s, tag);
    // scsi_command_complete needs a request, so without one the sense and status are delivered
    // directly.
    if (!r) {
        s->sense_key = SENSE_HARDWARE_ERROR;
        s->asc = ASC_NONE;
        s->completion(s->opaque, SCSI_REASON_DONE, tag, SCSI_STATUS_CHECK_CONDITION);
        return 0;
    }
    Cdb c;
    Next next;
    if (!scsi_decode(buf, &c))
        next = illegal(r, ASC_ILLEGAL_OPCODE);
    else if (lun != 0 || (buf[1] & 0xE0))
        next = illegal(r, ASC_LUN_NOT_SUPPORTED);
    else
        next = scsi_execute(r, c);
    switch (next) {
    case Next::later:
        return 0;
    case Next::complete:
        scsi_command_complete(r, SENSE_NONE, ASC_NONE);
        return 0;
    case Next::reply:
        if (r->buf_len == 0) {
            scsi_command_complete(r, SENSE_NONE, ASC_NONE);
            return 0;
        }
        // Makes the first scsi_read_data call announce the reply instead of finishing the command.
        r->sector_count = -1;
        return r->buf_len;
    case Next::sectors:
        break;
    }
    bool write = buf[0] == 0x0A || buf[0] == 0x2A;
    int32_t bytes = int32_t(r->sector_count * 512);
    return write ? -bytes : bytes;
}

}  // namespace

// Returns null, after releasing what was allocated, if either structure cannot be had. The block
// size is fixed here from the type hint and is not looked at again when the medium changes.
SCSIDevice *scsi_disk_init(BlockDriverState *bdrv, int tcq, scsi_completionfn completion,
                           void *opaque)
{
    SCSIDevice *d = static_cast<SCSIDevice *>(gorf_mallocz(sizeof(SCSIDevice)));
    SCSIDeviceState *s = static_cast<SCSIDeviceState *>(gorf_mallocz(sizeof(SCSIDeviceState)));
    if (!d || !s) {
        gorf_free(d);
        gorf_free(s);
        return nullptr;
    }
    s->bdrv = bdrv;
    s->tcq = tcq;
    s->completion = completion;
    s->opaque = opaque;
    s->cluster_size = bdrv_get_type_hint(bdrv) == BDRV_TYPE_CDROM ? 4 : 1;
    d->state = s;
    d->destroy = scsi_destroy;
    d->send_command = scsi_send_command;
    d->read_data = scsi_read_data;
    d->write_data = scsi_write_data;
    d->cancel_io = scsi_cancel_io;
    d->get_buf = scsi_get_buf;
    return d;
}

// Always returns null, so callers must be ready to get no device.
SCSIDevice *scsi_generic_init(BlockDriverState *, int, scsi_completionfn, void *)
{
    return nullptr;
}
