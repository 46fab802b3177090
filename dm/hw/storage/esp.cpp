// The ESP SCSI controller: register file, FIFO, commands, selection and the
// DMA engine between the board's callbacks and the target's buffer. Every
// copy into the 32-byte command buffer and FIFO is held inside them.
#include "dm/hw/storage/esp.h"

#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <string.h>

namespace {

// Offset 4 is two registers: status when read, the target's bus ID when written. That is why the
// state keeps rregs and wregs apart.
enum {
    ESP_TCLO = 0x0,
    ESP_TCMID = 0x1,
    ESP_FIFO = 0x2,
    ESP_CMD = 0x3,
    ESP_RSTAT = 0x4,
    ESP_WBUSID = 0x4,
    ESP_RINTR = 0x5,
    ESP_RSEQ = 0x6,
    ESP_RFLAGS = 0x7,
    ESP_CFG1 = 0x8,
    ESP_CFG2 = 0xB,
    ESP_TCHI = 0xE,
};
enum {
    CMD_DMA = 0x80,
    CMD_CMD = 0x7F,
    CMD_NOP = 0x00,
    CMD_FLUSH = 0x01,
    CMD_RESET = 0x02,
    CMD_BUSRESET = 0x03,
    CMD_TI = 0x10,
    CMD_ICCS = 0x11,
    CMD_MSGACC = 0x12,
    CMD_SELATN = 0x42,
    CMD_SELATNS = 0x43,
};
enum {
    STAT_DO = 0x00,
    STAT_DI = 0x01,
    STAT_CD = 0x02,
    STAT_ST = 0x03,
    // The mask is zero for both data phases and nonzero for command and status, the phases in
    // which the FIFO may be used without DMA.
    STAT_PIO_MASK = 0x06,
    STAT_TC = 0x10,
    STAT_PE = 0x20,
    STAT_GE = 0x40,
    STAT_INT = 0x80,
};
enum { INTR_FC = 0x08, INTR_BS = 0x10, INTR_DC = 0x20, INTR_RST = 0x80 };
enum { SEQ_0 = 0x0, SEQ_CD = 0x4 };
enum { CFG1_RESREPT = 0x40 };
constexpr uint8_t ESP_CHIP_ID = 0x04;

// STAT_INT doubles as the record of the line's level, so repeated raises do nothing. Code that
// assigns the whole of RSTAT drops the bit and must raise again afterwards, or esp_lower_irq would
// skip a line that is still high.
void esp_raise_irq(ESPState *s)
{
    if (!(s->rregs[ESP_RSTAT] & STAT_INT)) {
        s->rregs[ESP_RSTAT] |= STAT_INT;
        gorf_irq_raise(s->irq);
    }
}

void esp_lower_irq(ESPState *s)
{
    if (s->rregs[ESP_RSTAT] & STAT_INT) {
        s->rregs[ESP_RSTAT] &= uint8_t(~STAT_INT);
        gorf_irq_lower(s->irq);
    }
}

// This reads the working copy of the count, which esp_command loads from wregs only for commands
// with the DMA bit.
uint32_t esp_transfer_count(ESPState *s)
{
    return s->rregs[ESP_TCLO] | (s->rregs[ESP_TCMID] << 8);
}

// Selection: the target and the CDB (by DMA, or from the FIFO behind a
// zero byte), at most the command buffer's room; 0 when no target answers.
uint32_t esp_get_cmd(ESPState *s, uint8_t *buf)
{
    uint32_t dmalen = esp_transfer_count(s);
    int target = s->wregs[ESP_WBUSID] & 7;
    if (s->dma) {
        if (dmalen > ESP_BUF_SIZE)
            dmalen = ESP_BUF_SIZE;
        s->dma_memory_read(s->dma_opaque, buf, int(dmalen));
    } else {
        uint32_t n = s->ti_size > 0 ? uint32_t(s->ti_size) : 0;
        // One byte is kept back for the leading zero, so at most 31 FIFO bytes fit.
        if (n > ESP_BUF_SIZE - 1)
            n = ESP_BUF_SIZE - 1;
        // esp_do_cmd takes the LUN from byte 0, so commands from the FIFO go to LUN 0. Six FIFO
        // bytes make a result of 7.
        buf[0] = 0;
        memcpy(buf + 1, s->ti_buf, n);
        dmalen = n + 1;
    }
    s->ti_size = 0;
    s->ti_rptr = 0;
    s->ti_wptr = 0;
    if (s->current_dev) {
        // A new command before the old one finished: the old one goes.
        s->current_dev->cancel_io(s->current_dev, 0);
        // Forgetting the cancelled request's chunk keeps esp_do_dma from copying through its old
        // buffer pointer.
        s->async_len = 0;
    }
    if (target >= ESP_MAX_DEVS || !s->scsi_dev[target]) {
        // With nobody at this ID the guest gets a disconnect interrupt from here, so callers have
        // nothing left to do on a 0.
        s->rregs[ESP_RSTAT] = 0;
        s->rregs[ESP_RINTR] = INTR_DC;
        s->rregs[ESP_RSEQ] = SEQ_0;
        esp_raise_irq(s);
        return 0;
    }
    s->current_dev = s->scsi_dev[target];
    return dmalen;
}

void esp_do_cmd(ESPState *s, uint8_t *buf)
{
    int lun = buf[0] & 7;
    // The sign gives the direction: positive is data from the target, negative data to it, 0 no
    // data phase. ti_size keeps that sign until the command ends.
    int32_t datalen = s->current_dev->send_command(s->current_dev, 0, buf + 1, lun);
    s->ti_size = datalen;
    if (datalen != 0) {
        s->rregs[ESP_RSTAT] = STAT_TC;
        // Both are cleared before the target is asked for a chunk. esp_command_complete then just
        // records the chunk; a leftover value would make it move data or report the end of a
        // transfer the guest has not started.
        s->dma_left = 0;
        s->dma_counter = 0;
        if (datalen > 0) {
            s->rregs[ESP_RSTAT] |= STAT_DI;
            s->current_dev->read_data(s->current_dev, 0);
        } else {
            s->rregs[ESP_RSTAT] |= STAT_DO;
            s->current_dev->write_data(s->current_dev, 0);
        }
    }
    s->rregs[ESP_RINTR] = INTR_BS | INTR_FC;
    s->rregs[ESP_RSEQ] = SEQ_CD;
    esp_raise_irq(s);
}

void esp_handle_satn(ESPState *s)
{
    uint8_t buf[ESP_BUF_SIZE];
    if (esp_get_cmd(s, buf))
        esp_do_cmd(s, buf);
}

// Select and stop: the command stays in cmdbuf and do_cmd is set. Later FIFO writes append to it,
// and the next transfer-information command sends it to the target through esp_do_cmd.
void esp_handle_satn_stop(ESPState *s)
{
    s->cmdlen = esp_get_cmd(s, s->cmdbuf);
    if (s->cmdlen) {
        s->do_cmd = 1;
        s->rregs[ESP_RSTAT] = STAT_TC | STAT_CD;
        s->rregs[ESP_RINTR] = INTR_BS | INTR_FC;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        esp_raise_irq(s);
    }
}

void esp_write_response(ESPState *s)
{
    // The reply is the status kept by esp_command_complete and a zero message byte. Without DMA
    // the two bytes wait in ti_buf, where esp_mem_readb hands them out one at a time.
    s->ti_buf[0] = uint8_t(s->sense);
    s->ti_buf[1] = 0;
    if (s->dma) {
        s->dma_memory_write(s->dma_opaque, s->ti_buf, 2);
        s->rregs[ESP_RSTAT] = STAT_TC | STAT_ST;
        s->rregs[ESP_RINTR] = INTR_BS | INTR_FC;
        s->rregs[ESP_RSEQ] = SEQ_CD;
    } else {
        s->ti_size = 2;
        s->ti_rptr = 0;
        s->ti_wptr = 0;
        s->rregs[ESP_RFLAGS] = 2;
    }
    esp_raise_irq(s);
}

void esp_dma_done(ESPState *s)
{
    // The bit is ORed in so that the phase already in RSTAT survives; callers that change phase
    // set it before calling.
    s->rregs[ESP_RSTAT] |= STAT_TC;
    s->rregs[ESP_RINTR] = INTR_BS;
    s->rregs[ESP_RSEQ] = 0;
    s->rregs[ESP_RFLAGS] = 0;
    s->rregs[ESP_TCLO] = 0;
    s->rregs[ESP_TCMID] = 0;
    esp_raise_irq(s);
}

// Moves one chunk between the board's memory and the target's buffer. For longer transfers it
// alternates with esp_command_complete: this asks the target for the next chunk, and the
// completion calls back here while dma_left is not zero.
void esp_do_dma(ESPState *s)
{
    bool to_device = s->ti_size < 0;
    uint32_t len = s->dma_left;
    if (s->do_cmd) {
        // The rest of a stopped command goes behind the bytes already there: with 6 held, at most
        // 26 more are read.
        if (len > ESP_BUF_SIZE - s->cmdlen)
            len = ESP_BUF_SIZE - s->cmdlen;
        s->dma_memory_read(s->dma_opaque, s->cmdbuf + s->cmdlen, int(len));
        s->ti_size = 0;
        s->cmdlen = 0;
        // Cleared before the command runs, so that the next transfer moves its data instead of
        // being taken for more command bytes.
        s->do_cmd = 0;
        esp_do_cmd(s, s->cmdbuf);
        return;
    }
    if (s->async_len == 0)
        return;  // waits for the target's data
    if (len > s->async_len)
        len = s->async_len;
    if (to_device)
        s->dma_memory_read(s->dma_opaque, s->async_buf, int(len));
    else
        s->dma_memory_write(s->dma_opaque, s->async_buf, int(len));
    s->dma_left -= len;
    s->async_buf += len;
    s->async_len -= len;
    // The remainder moves towards zero from either side: after 512 bytes, -1024 becomes -512 and
    // 1024 becomes 512.
    s->ti_size += to_device ? int32_t(len) : -int32_t(len);
    // Bytes can be left in the chunk only when dma_left was the smaller limit, so the guest's
    // count is used up. async_buf and async_len stay where they are for the next transfer.
    if (s->async_len != 0) {
        esp_dma_done(s);  // a partly used chunk: done for now
        return;
    }
    if (to_device) {
        s->current_dev->write_data(s->current_dev, 0);
    } else {
        s->current_dev->read_data(s->current_dev, 0);
        // More to come from the target: this transfer is done at once;
        // else its end waits for the completion.
        if (s->dma_left == 0 && s->ti_size > 0)
            esp_dma_done(s);
    }
}

// The target's callback. With SCSI_REASON_DONE arg is the command's status; otherwise it is the
// number of bytes ready, or wanted, in the target's buffer.
void esp_command_complete(void *opaque, int reason, uint32_t, uint32_t arg)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    if (reason == SCSI_REASON_DONE) {
        s->sense = int(arg);
        s->ti_size = 0;
        s->dma_left = 0;
        s->async_len = 0;
        // The phase must be set first, as esp_dma_done adds the terminal count to it and raises
        // the interrupt.
        s->rregs[ESP_RSTAT] = STAT_ST;
        esp_dma_done(s);
        // With no current device, the next selection has nothing to cancel.
        s->current_dev = nullptr;
        return;
    }
    s->async_len = arg;
    s->async_buf = s->current_dev->get_buf(s->current_dev, 0);
    // A nonzero dma_left means the guest's transfer is already waiting for this chunk. In the
    // other branch ti_size is negative for writes or zero for a read that has run out; a read with
    // more to come was already finished in esp_do_dma and must not be reported twice.
    if (s->dma_left)
        esp_do_dma(s);
    else if (s->dma_counter != 0 && s->ti_size <= 0)
        esp_dma_done(s);  // the end of a transfer that waited for this
}

void esp_handle_ti(ESPState *s)
{
    uint32_t dmalen = esp_transfer_count(s);
    // A count of zero stands for the full 65536 bytes.
    if (dmalen == 0)
        dmalen = 0x10000;
    s->dma_counter = dmalen;
    uint32_t minlen;
    // The transfer is cut to what the command still has: a count of 4096 with 512 bytes left moves
    // 512. Negating ti_size turns the remainder of a write into a length.
    if (s->do_cmd)
        minlen = dmalen < ESP_BUF_SIZE ? dmalen : ESP_BUF_SIZE;
    else if (s->ti_size < 0)
        minlen = dmalen < uint32_t(-s->ti_size) ? dmalen : uint32_t(-s->ti_size);
    else
        minlen = dmalen < uint32_t(s->ti_size) ? dmalen : uint32_t(s->ti_size);
    if (s->dma) {
        s->dma_left = minlen;
        s->rregs[ESP_RSTAT] &= uint8_t(~STAT_TC);
        esp_do_dma(s);
    } else if (s->do_cmd) {
        // Without DMA the rest of the command has already come in through the FIFO, so it can run
        // at once.
        s->ti_size = 0;
        s->cmdlen = 0;
        s->do_cmd = 0;
        esp_do_cmd(s, s->cmdbuf);
    }
}

void esp_reset(void *opaque)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    // The line goes down before the registers are wiped, because esp_lower_irq looks at STAT_INT
    // and would do nothing once it is gone.
    esp_lower_irq(s);
    memset(s->rregs, 0, sizeof(s->rregs));
    memset(s->wregs, 0, sizeof(s->wregs));
    // The high count register reads as the chip ID until the guest writes to it.
    s->rregs[ESP_TCHI] = ESP_CHIP_ID;
    s->ti_size = 0;
    s->ti_rptr = 0;
    s->ti_wptr = 0;
    s->dma = 0;
    s->do_cmd = 0;
    s->cmdlen = 0;
}

void parent_esp_reset(void *opaque, int, int level)
{
    if (level)
        esp_reset(opaque);
}

uint32_t esp_mem_readb(void *opaque, uint64_t addr)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    // Registers lie 1 << it_shift bytes apart: with a shift of 2, offset 0x18 is register 6.
    uint32_t saddr = uint32_t(addr >> s->it_shift) & 15;
    switch (saddr) {
    case ESP_FIFO:
        if (s->ti_size > 0) {
            s->ti_size--;
            if (!(s->rregs[ESP_RSTAT] & STAT_PIO_MASK) || s->ti_rptr >= ESP_BUF_SIZE) {
                fprintf(stderr, "esp: PIO data read not implemented\n");
                s->rregs[ESP_FIFO] = 0;
            } else {
                s->rregs[ESP_FIFO] = s->ti_buf[s->ti_rptr++];
            }
            esp_raise_irq(s);
        }
        // An empty FIFO starts again from the front, so the next bytes have the whole buffer.
        if (s->ti_size == 0) {
            s->ti_rptr = 0;
            s->ti_wptr = 0;
        }
        break;
    case ESP_RINTR:
        // Reading the interrupt register acknowledges it: the error bits and the line are cleared,
        // while the cause itself is still returned.
        s->rregs[ESP_RSTAT] &= uint8_t(~(STAT_GE | STAT_PE));
        esp_lower_irq(s);
        break;
    }
    return s->rregs[saddr];
}

void esp_fifo_write(ESPState *s, uint8_t val)
{
    // After select and stop, FIFO bytes extend the command. Those beyond the buffer are dropped
    // without an error.
    if (s->do_cmd) {
        if (s->cmdlen < ESP_BUF_SIZE)
            s->cmdbuf[s->cmdlen++] = val;
    } else if (!(s->rregs[ESP_RSTAT] & STAT_PIO_MASK)) {
        fprintf(stderr, "esp: PIO data write not implemented\n");
    } else if (s->ti_wptr < ESP_BUF_SIZE) {
        s->ti_size++;
        s->ti_buf[s->ti_wptr++] = val;
    }
}

void esp_command(ESPState *s, uint8_t val)
{
    s->rregs[ESP_CMD] = val;
    if (val & CMD_DMA) {
        s->dma = 1;
        // The guest's count stays in wregs, so each DMA command starts from it again even though
        // esp_dma_done has zeroed the working copy.
        s->rregs[ESP_TCLO] = s->wregs[ESP_TCLO];
        s->rregs[ESP_TCMID] = s->wregs[ESP_TCMID];
    } else {
        s->dma = 0;
    }
    switch (val & CMD_CMD) {
    case CMD_NOP: break;
    case CMD_FLUSH:
        s->rregs[ESP_RINTR] = INTR_FC;
        s->rregs[ESP_RSEQ] = 0;
        break;
    case CMD_RESET: esp_reset(s); break;
    case CMD_BUSRESET:
        s->rregs[ESP_RINTR] = INTR_RST;
        // The configuration bit suppresses only the interrupt; the cause is in RINTR either way.
        if (!(s->wregs[ESP_CFG1] & CFG1_RESREPT))
            esp_raise_irq(s);
        break;
    case CMD_TI: esp_handle_ti(s); break;
    case CMD_ICCS: esp_write_response(s); break;
    case CMD_MSGACC:
        esp_write_response(s);
        // This replaces the cause that esp_write_response stored. The interrupt is already raised,
        // but the guest reads the cause later and finds a disconnect.
        s->rregs[ESP_RINTR] = INTR_DC;
        s->rregs[ESP_RSEQ] = 0;
        break;
    case CMD_SELATN: esp_handle_satn(s); break;
    case CMD_SELATNS: esp_handle_satn_stop(s); break;
    }
}

void esp_mem_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    uint32_t saddr = uint32_t(addr >> s->it_shift) & 15;
    uint8_t v = uint8_t(val);
    switch (saddr) {
    case ESP_TCLO:
    // A new count ends the old terminal-count state. The value goes to wregs alone, below, and
    // takes effect with the next DMA command.
    case ESP_TCMID: s->rregs[ESP_RSTAT] &= uint8_t(~STAT_TC); break;
    case ESP_FIFO: esp_fifo_write(s, v); break;
    case ESP_CMD: esp_command(s, v); break;
    case ESP_CFG1:
    case 0xC:
    case 0xD:
    case 0xE:
    case 0xF: s->rregs[saddr] = v; break;
    case ESP_CFG2: s->rregs[saddr] = v & 0x15; break;
    }
    s->wregs[saddr] = v;
}

CPUReadMemoryFunc *esp_mem_read[3] = {esp_mem_readb, nullptr, nullptr};
CPUWriteMemoryFunc *esp_mem_write[3] = {esp_mem_writeb, nullptr, nullptr};

// esp_load reads these fields in the same order and widths, so a change here needs the same change
// there and a new version number.
void esp_save(GORFFile *f, void *opaque)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    gorf_put_buffer(f, s->rregs, 16);
    gorf_put_buffer(f, s->wregs, 16);
    gorf_put_be32(f, uint32_t(s->ti_size));
    gorf_put_be32(f, s->ti_rptr);
    gorf_put_be32(f, s->ti_wptr);
    gorf_put_buffer(f, s->ti_buf, ESP_BUF_SIZE);
    gorf_put_be32(f, uint32_t(s->sense));
    gorf_put_be32(f, uint32_t(s->dma));
    gorf_put_buffer(f, s->cmdbuf, ESP_BUF_SIZE);
    gorf_put_be32(f, s->cmdlen);
    gorf_put_be32(f, s->do_cmd);
    gorf_put_be32(f, s->dma_left);
}

int esp_load(GORFFile *f, void *opaque, int version_id)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    // Other versions are refused before any field of the device is touched.
    if (version_id != 3)
        return -22;
    gorf_get_buffer(f, s->rregs, 16);
    gorf_get_buffer(f, s->wregs, 16);
    s->ti_size = int32_t(gorf_get_be32(f));
    s->ti_rptr = gorf_get_be32(f);
    s->ti_wptr = gorf_get_be32(f);
    gorf_get_buffer(f, s->ti_buf, ESP_BUF_SIZE);
    s->sense = int(gorf_get_be32(f));
    s->dma = int(gorf_get_be32(f));
    gorf_get_buffer(f, s->cmdbuf, ESP_BUF_SIZE);
    s->cmdlen = gorf_get_be32(f);
    s->do_cmd = gorf_get_be32(f);
    s->dma_left = gorf_get_be32(f);
    // The FIFO positions index the 32-byte buffers.
    if (s->ti_rptr > ESP_BUF_SIZE || s->ti_wptr > ESP_BUF_SIZE || s->cmdlen > ESP_BUF_SIZE)
        return -22;
    return 0;
}

}  // namespace

ESPState *esp_init(uint64_t espaddr, int it_shift, espdma_memory_read_write *dma_memory_read,
                   espdma_memory_read_write *dma_memory_write, void *dma_opaque, gorf_irq irq,
                   gorf_irq *reset)
{
    // The memory must start zeroed: esp_reset looks at STAT_INT before clearing the registers, and
    // esp_scsi_attach takes a null slot as free.
    ESPState *s = static_cast<ESPState *>(gorf_mallocz(sizeof(ESPState)));
    if (!s)
        return nullptr;
    s->irq = irq;
    s->it_shift = it_shift;
    s->dma_memory_read = dma_memory_read;
    s->dma_memory_write = dma_memory_write;
    s->dma_opaque = dma_opaque;
    int io = cpu_register_io_memory(0, esp_mem_read, esp_mem_write, s);
    // Sixteen registers at the board's spacing; a shift of 2 maps 64 bytes.
    cpu_register_physical_memory(espaddr, 16u << it_shift, uint32_t(io));
    esp_reset(s);
    register_savevm("esp", int(espaddr), 3, esp_save, esp_load, s);
    gorf_register_reset(esp_reset, s);
    if (reset)
        *reset = *gorf_allocate_irqs(parent_esp_reset, s, 1);
    return s;
}

void esp_scsi_attach(ESPState *s, BlockDriverState *bd, int id)
{
    if (id < 0) {
        // A negative ID takes the first free slot. When all are taken the loop ends at
        // ESP_MAX_DEVS and nothing is attached.
        for (id = 0; id < ESP_MAX_DEVS && s->scsi_dev[id]; id++) {
        }
    }
    if (id >= ESP_MAX_DEVS)
        return;
    if (s->scsi_dev[id]) {
        // The old device is about to be destroyed, so a command in progress must not keep pointing
        // to it.
        if (s->current_dev == s->scsi_dev[id])
            s->current_dev = nullptr;
        s->scsi_dev[id]->destroy(s->scsi_dev[id]);
    }
    // Passthrough is tried first; a drive it does not accept becomes an emulated disk with the
    // same callback.
    s->scsi_dev[id] = scsi_generic_init(bd, 0, esp_command_complete, s);
    if (!s->scsi_dev[id])
        s->scsi_dev[id] = scsi_disk_init(bd, 0, esp_command_complete, s);
}
