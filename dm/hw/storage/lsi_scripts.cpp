// The SCRIPTS processor of the LSI53C895A: block moves through the SCSI
// phases, I/O and register instructions, transfer control, load/store and
// memory moves, run in bounded bursts.
#include "dm/hw/storage/lsi53c895a.h"

#include "dm/guest_memory.h"
#include "dm/timers.h"
#include "dm/cutils.h"

#include <stdio.h>
#include <string.h>

// Messages go to stderr and execution continues, so a caller that must stop has to return by
// itself.
#define BADF(...) fprintf(stderr, "lsi_scsi: error: " __VA_ARGS__)

namespace {

// Bit 16 marks a tag that came from a queue message. It sits above the target id in bits 8 to 11
// and the tag byte below them, so target 3 with tag 5 becomes 0x10305, while an untagged command
// for target 3 stays 0x300.
constexpr uint32_t LSI_TAG_VALID = 0x10000;

// The left shift drops the top byte, so a caller may pass a whole instruction word. 0xFFFFF8
// becomes 0xFFFFF800 and then -8.
int32_t sxt24(uint32_t n)
{
    return int32_t(n << 8) >> 8;
}

// Instruction words come from the script RAM when they lie in its 8 KB
// (at 0 until the BAR is mapped), else from guest memory.
uint32_t read_dword(LSIState *s, uint32_t addr)
{
    // The mask compares the 8 KB window. The low 13 bits divided by 4 index the array of words, so
    // offset 0x10 reads word 4.
    if ((addr & 0xFFFFE000u) == s->script_ram_base)
        return s->script_ram[(addr & 0x1FFF) >> 2];
    uint32_t buf;
    cpu_physical_memory_read(addr, &buf, 4);
    return buf;
}

// Clears the connected flag and the phase bits and leaves current_dev and current_tag as they are.
void lsi_disconnect(LSIState *s)
{
    s->scntl1 &= uint8_t(~LSI_SCNTL1_CON);
    s->sstat1 &= uint8_t(~PHASE_MASK);
}

// A disconnected command waits here for its data; one entry per tag.
void lsi_queue_command(LSIState *s)
{
    // Entries 0 to active_commands - 1 are live and queue_len is the allocated capacity. A command
    // that queues again under the same tag reuses its entry, which keeps tags unique for the
    // search in lsi_reselect.
    lsi_queue *p = nullptr;
    for (int i = 0; i < s->active_commands && !p; i++)
        if (s->queue[i].tag == s->current_tag)
            p = &s->queue[i];
    if (!p) {
        if (s->queue_len == s->active_commands) {
            // The array may move when it grows, so the entry pointer is taken after this. On
            // failure the old array and both counts stay valid.
            void *grown = gorf_realloc(s->queue, sizeof(lsi_queue) * size_t(s->queue_len + 1));
            if (!grown)
                return;
            s->queue = static_cast<lsi_queue *>(grown);
            s->queue_len++;
        }
        p = &s->queue[s->active_commands++];
    }
    p->tag = s->current_tag;
    p->pending = 0;
    p->out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
}

// Takes the first queued command whose data have arrived. If there is none, the script sleeps
// until a reselection resumes it.
void lsi_wait_reselect(LSIState *s)
{
    if (s->current_dma_len)
        BADF("Reselect with pending DMA\n");
    for (int i = 0; i < s->active_commands; i++) {
        if (s->queue[i].pending) {
            // The loop must end here, because lsi_reselect removes the entry and moves the last
            // one into its place.
            lsi_reselect(s, s->queue[i].tag);
            break;
        }
    }
    // lsi_reselect copies the pending length into current_dma_len, so zero here means that nothing
    // was reselected. The nonzero waiting value ends the loop in lsi_execute_script.
    if (s->current_dma_len == 0)
        s->waiting = 1;
}

// Hands the command block to the selected device and uses the sign of the result to pick the next
// phase: positive for data in, negative for data out, zero for no data.
void lsi_do_command(LSIState *s)
{
    uint8_t buf[16] = {};
    // At most 16 bytes are fetched. A shorter block leaves zeros in the rest of buf, and an empty
    // one puts 0 in sfbr.
    uint32_t n = s->dbc < 16 ? s->dbc : 16;
    cpu_physical_memory_read(s->dnad, buf, int(n));
    s->sfbr = buf[0];
    // Cleared before the device is called, so the test after the transfer calls sees a completion
    // from this command and not from an earlier one.
    s->command_complete = 0;
    if (!s->current_dev) {
        // A command phase reached without a selected target.
        lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
        return;
    }
    int32_t len = s->current_dev->send_command(s->current_dev, s->current_tag, buf,
                                               s->current_lun);
    if (len > 0) {
        // The phase is set before the device is asked for data, so anything the device does during
        // that call already finds the new phase.
        lsi_set_phase(s, PHASE_DI);
        s->current_dev->read_data(s->current_dev, s->current_tag);
    } else if (len < 0) {
        lsi_set_phase(s, PHASE_DO);
        s->current_dev->write_data(s->current_dev, s->current_tag);
    }
    if (s->command_complete)
        return;
    if (len) {
        // The data are not there yet: the target disconnects.
        lsi_add_msg_byte(s, 0x02);  // save data pointer
        lsi_add_msg_byte(s, 0x04);  // disconnect
        lsi_set_phase(s, PHASE_MI);
        // Action 1 makes lsi_do_msgin disconnect, but not until both bytes have been read, even if
        // the script fetches them in separate moves.
        s->msg_action = 1;
        lsi_queue_command(s);
    } else {
        lsi_set_phase(s, PHASE_DI);  // waits for the completion
    }
}

// Delivers one status byte, then queues the message whose reading ends the connection through
// msg_action 1.
void lsi_do_status(LSIState *s)
{
    if (s->dbc != 1)
        BADF("Bad Status move\n");
    // The count is forced to 1, so the residue computed by lsi_block_move matches a one-byte move
    // whatever the script asked for.
    s->dbc = 1;
    uint8_t status = uint8_t(s->sense);
    s->sfbr = status;
    cpu_physical_memory_write(s->dnad, &status, 1);
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = 1;
    lsi_add_msg_byte(s, 0x00);  // command complete
}

// Delivers queued message bytes in order, as many as the script's count allows, and leaves the
// phase once the queue is empty.
void lsi_do_msgin(LSIState *s)
{
    int len = s->msg_len;
    if (uint32_t(len) > s->dbc)
        len = int(s->dbc);
    // The script can test the first delivered byte through sfbr, while sidl keeps the last one.
    s->sfbr = s->msg[0];
    if (len) {
        cpu_physical_memory_write(s->dnad, s->msg, len);
        s->sidl = s->msg[len - 1];
    }
    // With two bytes queued and a count of 1, the first move shifts the second byte to the front
    // and returns in the same phase. The next move empties the queue and runs msg_action.
    s->msg_len -= len;
    if (s->msg_len) {
        memmove(s->msg, s->msg + len, size_t(s->msg_len));
        return;
    }
    switch (s->msg_action) {
    case 0: lsi_set_phase(s, PHASE_CMD); break;
    case 1: lsi_disconnect(s); break;
    case 2: lsi_set_phase(s, PHASE_DO); break;
    case 3: lsi_set_phase(s, PHASE_DI); break;
    }
}

// The next message byte; the count never goes below 0.
uint8_t lsi_get_msgbyte(LSIState *s)
{
    uint8_t data = 0;
    if (s->dbc == 0)
        return data;
    cpu_physical_memory_read(s->dnad, &data, 1);
    s->dnad++;
    s->dbc--;
    return data;
}

void lsi_skip_msgbytes(LSIState *s, uint32_t n)
{
    // Clamping keeps the unsigned count from wrapping when a message is cut short.
    if (n > s->dbc)
        n = s->dbc;
    s->dnad += n;
    s->dbc -= n;
}

// One message; false for a message the adapter rejects.
bool lsi_msgout_byte(LSIState *s, uint8_t msg)
{
    switch (msg) {
    case 0x00:
        lsi_disconnect(s);
        return true;
    case 0x01: {
        // The length is read to step past it. How many argument bytes to skip depends on the code
        // that follows.
        lsi_get_msgbyte(s);  // length
        uint8_t code = lsi_get_msgbyte(s);
        if (code == 0x01)  // synchronous transfer
            lsi_skip_msgbytes(s, 2);
        else if (code == 0x03)  // wide transfer
            lsi_skip_msgbytes(s, 1);
        else
            return false;
        return true;
    }
    case 0x08:
        lsi_set_phase(s, PHASE_CMD);
        return true;
    // Both queue types are handled as a simple tag after the message. The test of msg in the next
    // case keeps 0x21 from printing the second message as well.
    case 0x21:
        BADF("HEAD queue not implemented\n");
        [[fallthrough]];
    case 0x22:
        if (msg == 0x22)
            BADF("ORDERED queue not implemented\n");
        [[fallthrough]];
    case 0x20:
        // The mask keeps the target id and drops an earlier tag. From 0x300, tag byte 5 gives
        // 0x10305.
        s->current_tag = (s->current_tag & 0xFF00) | lsi_get_msgbyte(s) | LSI_TAG_VALID;
        return true;
    }
    // Bit 7 marks an identify message, with the logical unit in its low three bits: 0x82 selects
    // unit 2.
    if (!(msg & 0x80))
        return false;
    s->current_lun = msg & 7;  // identify
    lsi_set_phase(s, PHASE_CMD);
    return true;
}

// Parses messages until the count runs out. A message handler may consume further bytes, so one
// pass can lower dbc by more than one.
void lsi_do_msgout(LSIState *s)
{
    while (s->dbc) {
        uint8_t msg = lsi_get_msgbyte(s);
        s->sfbr = msg;
        if (!lsi_msgout_byte(s, msg)) {
            BADF("Unimplemented message 0x%02x\n", msg);
            // After the script has read the reject message, action 0 moves it on to the command
            // phase. Bytes not yet parsed stay in dbc as the residue.
            lsi_set_phase(s, PHASE_MI);
            lsi_add_msg_byte(s, 0x07);  // message reject
            s->msg_action = 0;
            return;
        }
    }
}

// Resolves the address and count, checks that the bus is in the phase the instruction names, then
// lets the handler for that phase do the move.
void lsi_block_move(LSIState *s, uint32_t insn, uint32_t addr)
{
    s->dbc = insn & 0xFFFFFF;
    s->rbc = s->dbc;
    // While a selection timeout is still flagged, no data may move and the script stops.
    if (s->sist1 & LSI_SIST1_STO) {
        lsi_stop_script(s);
        return;
    }
    if (insn & (1u << 29)) {  // indirect
        addr = read_dword(s, addr);
    } else if (insn & (1u << 28)) {  // table indirect
        // The address field is a signed offset from dsa to a pair of words, count then address.
        // With dsa 0x1000 and a field of 0xFFFFF8, the pair is read at 0xFF8.
        uint32_t table = s->dsa + uint32_t(sxt24(addr));
        if (!lsi_in_ram(table, 8)) {
            lsi_script_dma_interrupt(s, LSI_DSTAT_BF);
            return;
        }
        uint32_t buf[2];
        cpu_physical_memory_read(table, buf, 8);
        s->dbc = buf[0] & 0xFFFFFF;  // the count register is 24 bits wide
        s->rbc = s->dbc;
        addr = buf[1];
    }
    int phase = (insn >> 24) & 7;
    // A mismatch raises the interrupt before dnad changes, so no byte has moved when the driver
    // sees it.
    if ((s->sstat1 & PHASE_MASK) != phase) {
        lsi_script_scsi_interrupt(s, LSI_SIST0_MA, 0);
        return;
    }
    s->dnad = addr;
    // lsi_step has already advanced dsp by 8, so this is the address of the current instruction.
    s->ia = s->dsp - 8;
    switch (phase) {
    case PHASE_DO:
    case PHASE_DI:
        // State 2 means the move is still on the stack. If lsi_do_dma finishes it,
        // lsi_resume_script clears the state without starting the engine again. If data are still
        // awaited, state 3 lets a later resume run the script.
        s->waiting = 2;
        lsi_do_dma(s, phase == PHASE_DO);
        if (s->waiting)
            s->waiting = 3;
        break;
    case PHASE_CMD: lsi_do_command(s); break;
    case PHASE_ST: lsi_do_status(s); break;
    case PHASE_MO: lsi_do_msgout(s); break;
    case PHASE_MI: lsi_do_msgin(s); break;
    default:
        BADF("Unimplemented phase %d\n", phase);
        lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
        return;
    }
    // The low ten bits of the count left over are split over two registers: 0x2A5 puts 0xA5 in
    // dfifo and 2 in the low bits of ctest5.
    s->dfifo = uint8_t(s->dbc);
    s->ctest5 = uint8_t((s->ctest5 & 0xFC) | ((s->dbc >> 8) & 3));
    s->sbc = s->dbc;
    s->rbc -= s->dbc;
    s->ua = addr + s->dbc;
}

// Connects to a target and goes to the message-out phase, or reports a selection timeout when
// nothing is attached at that id.
void lsi_select(LSIState *s, uint32_t insn, uint32_t id)
{
    s->sdid = uint8_t(id);
    // lsi_reselect sets bit 7 in ssid, hence the mask. Selecting again here would overwrite the
    // tag of a command whose data are waiting.
    if (s->current_dma_len && (s->ssid & 0x0F) == id)
        return;  // already reselected
    s->sstat0 |= LSI_SSTAT0_WOA;
    s->scntl1 &= uint8_t(~LSI_SCNTL1_IARB);
    if (id >= LSI_MAX_DEVS || !s->scsi_dev[id]) {
        lsi_script_scsi_interrupt(s, 0, LSI_SIST1_STO);
        lsi_disconnect(s);
        return;
    }
    s->current_dev = s->scsi_dev[id];
    // Starts as an untagged command. A queue message in lsi_msgout_byte adds the tag byte and
    // LSI_TAG_VALID later.
    s->current_tag = id << 8;
    s->scntl1 |= LSI_SCNTL1_CON;
    if (insn & (1 << 3))
        s->socl |= LSI_SOCL_ATN;
    lsi_set_phase(s, PHASE_MO);
}

void lsi_io_insn(LSIState *s, uint32_t insn, uint32_t addr)
{
    int opcode = (insn >> 27) & 7;
    uint32_t id = (insn & (1u << 25)) ? read_dword(s, s->dsa + uint32_t(sxt24(insn))) : addr;
    id = (id >> 16) & 0x0F;
    // Relative addresses count from the next instruction, because dsp has already moved past this
    // one.
    if (insn & (1u << 26))
        addr = s->dsp + uint32_t(sxt24(addr));
    s->dnad = addr;
    switch (opcode) {
    case 0: lsi_select(s, insn, id); break;
    // The target's disconnect takes effect at once, so the script does not sleep here.
    case 1: s->scntl1 &= uint8_t(~LSI_SCNTL1_CON); break;  // wait disconnect
    case 2: lsi_wait_reselect(s); break;
    case 3:  // set
        // Target mode is refused before the other bits are looked at, so a combined instruction
        // changes neither attention nor carry.
        if (insn & (1 << 9)) {
            BADF("Target mode not implemented\n");
            lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
            return;
        }
        if (insn & (1 << 3)) {
            s->socl |= LSI_SOCL_ATN;
            lsi_set_phase(s, PHASE_MO);
        }
        if (insn & (1 << 10))
            s->carry = 1;
        break;
    // Clearing attention leaves the phase alone, unlike setting it.
    case 4:  // clear
        if (insn & (1 << 3))
            s->socl &= uint8_t(~LSI_SOCL_ATN);
        if (insn & (1 << 10))
            s->carry = 0;
        break;
    }
}

// Computes one of eight operations on bytes. The carry must be 0 or 1, since it is shifted and
// added directly. The plain logical operations and the copy leave it unchanged.
uint8_t lsi_alu(LSIState *s, int op, uint8_t first, uint8_t second)
{
    unsigned r = first;
    int bit;
    switch (op) {
    case 0: return second;
    case 1:
        // The outgoing bit is saved before the old carry is shifted in: 0x81 with carry 0 gives
        // 0x02 and carry 1.
        bit = first >> 7;
        r = uint8_t((first << 1) | s->carry);
        s->carry = bit;
        return uint8_t(r);
    case 2: return first | second;
    case 3: return first ^ second;
    case 4: return first & second;
    case 5:
        bit = first & 1;
        r = uint8_t((s->carry << 7) | (first >> 1));
        s->carry = bit;
        return uint8_t(r);
    case 6:
        r = uint8_t(first + second);
        // A wrapped sum is smaller than either operand: 0xF0 + 0x20 gives 0x10, below 0x20, so the
        // carry is set.
        s->carry = r < second;
        return uint8_t(r);
    default:
        r = uint8_t(first + second + s->carry);
        // With a carry coming in, a wrapped sum can equal the second operand: 0xFF + 5 + 1 gives
        // 5. That case needs the comparison to include equality.
        s->carry = s->carry ? r <= second : r < second;
        return uint8_t(r);
    }
}

void lsi_register_insn(LSIState *s, uint32_t insn)
{
    // Bit 7 of the register number comes from bit 7 of the instruction, since bit 23 selects the
    // operand in the read-modify-write form. A field of 0x34 with bit 7 set addresses 0xB4.
    int reg = ((insn >> 16) & 0x7F) | (insn & 0x80);
    uint8_t data8 = uint8_t(insn >> 8);
    int opcode = (insn >> 27) & 7;
    int op = (insn >> 24) & 7;
    switch (opcode) {
    case 5:
        lsi_reg_writeb(s, reg, lsi_alu(s, op, s->sfbr, data8));
        break;
    case 6:
        // Operation 0 ignores its first operand, so the register is not read for it.
        s->sfbr = lsi_alu(s, op, op ? lsi_reg_readb(s, reg) : 0, data8);
        break;
    default: {
        uint8_t second = (insn & (1u << 23)) ? s->sfbr : data8;
        lsi_reg_writeb(s, reg, lsi_alu(s, op, op ? lsi_reg_readb(s, reg) : 0, second));
    }
    }
}

// Each enabled test must agree with the wanted sense in bit 19, otherwise the script goes on with
// the next instruction.
void lsi_transfer_control(LSIState *s, uint32_t insn, uint32_t addr)
{
    if ((insn & 0x002E0000) == 0)
        return;  // no operation
    if (s->sist1 & LSI_SIST1_STO) {
        lsi_stop_script(s);
        return;
    }
    bool jmp = insn & (1u << 19);
    // Starting at the wanted sense makes an instruction without tests unconditional. A test is
    // evaluated while the result still agrees, so the first disagreement settles it.
    bool cond = jmp;
    if (cond == jmp && (insn & (1u << 21)))
        cond = s->carry != 0;
    if (cond == jmp && (insn & (1u << 17)))
        cond = (s->sstat1 & PHASE_MASK) == ((insn >> 24) & 7);
    if (cond == jmp && (insn & (1u << 18))) {
        // Set bits in the instruction's mask byte are ignored. With mask 0x0F and data 0x20, the
        // inverted mask is 0xF0, and an sfbr of 0x2A matches.
        uint8_t mask = uint8_t(~insn >> 8);
        cond = (s->sfbr & mask) == (insn & mask);
    }
    if (cond != jmp)
        return;
    if (insn & (1u << 23))
        addr = s->dsp + uint32_t(sxt24(addr));
    switch ((insn >> 27) & 7) {
    case 0: s->dsp = addr; break;
    case 1:
        // There is one return slot, so a nested call replaces the outer return address.
        s->temp = s->dsp;
        s->dsp = addr;
        break;
    case 2: s->dsp = s->temp; break;
    case 3:
        if (insn & (1u << 20)) {  // interrupt on the fly
            s->istat0 |= LSI_ISTAT0_INTF;
            lsi_update_irq(s);
        } else {
            lsi_script_dma_interrupt(s, LSI_DSTAT_SIR);
        }
        break;
    default: lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
    }
}

// Copies through a fixed buffer to bound stack use: 10000 bytes go as 4096, 4096 and 1808. A count
// of zero copies nothing.
void lsi_memcpy(uint32_t dest, uint32_t src, uint32_t count)
{
    uint8_t buf[4096];
    while (count) {
        uint32_t n = count < sizeof(buf) ? count : uint32_t(sizeof(buf));
        cpu_physical_memory_read(src, buf, int(n));
        cpu_physical_memory_write(dest, buf, int(n));
        src += n;
        dest += n;
        count -= n;
    }
}

void lsi_load_store_or_move(LSIState *s, uint32_t insn, uint32_t addr)
{
    if (!(insn & (1u << 29))) {
        // A memory move is three words long. The destination is the third, and dsp must step over
        // it or it would run as the next instruction.
        uint32_t dest = read_dword(s, s->dsp);
        s->dsp += 4;
        lsi_memcpy(dest, addr, insn & 0xFFFFFF);
        return;
    }
    int n = insn & 7;
    int reg = (insn >> 16) & 0xFF;
    if (insn & (1u << 28))
        addr = s->dsa + uint32_t(sxt24(addr));
    // The count is a three-bit field, so seven bytes hold the longest transfer.
    uint8_t data[7];
    if (insn & (1u << 24)) {
        cpu_physical_memory_read(addr, data, n);
        for (int i = 0; i < n; i++)
            lsi_reg_writeb(s, reg + i, data[i]);
    } else {
        for (int i = 0; i < n; i++)
            data[i] = lsi_reg_readb(s, reg + i);
        cpu_physical_memory_write(addr, data, n);
    }
}

// Fetches and dispatches one instruction by its top two bits.
void lsi_step(LSIState *s)
{
    uint32_t insn = read_dword(s, s->dsp);
    uint32_t addr = read_dword(s, s->dsp + 4);
    s->dsps = addr;
    s->dcmd = uint8_t(insn >> 24);
    // Advanced before dispatch because the handlers rely on it for relative addresses, return
    // addresses and the third word of a memory move. A jump then simply overwrites it.
    s->dsp += 8;
    switch (insn >> 30) {
    case 0: lsi_block_move(s, insn, addr); break;
    case 1:
        if (((insn >> 27) & 7) < 5)
            lsi_io_insn(s, insn, addr);
        else
            lsi_register_insn(s, insn);
        break;
    case 2: lsi_transfer_control(s, insn, addr); break;
    case 3: lsi_load_store_or_move(s, insn, addr); break;
    }
}

}  // namespace

bool lsi_in_ram(uint32_t addr, uint32_t len)
{
    if (len == 0)
        return true;
    // The sum is made in 64 bits so a range crossing 4 GB does not wrap: address 0xFFFFFFFC with
    // length 8 ends at 0x100000003.
    uint64_t last = uint64_t(addr) + len - 1;
    return phys_addr_vmap(addr) && phys_addr_vmap(last);
}

// The phase must fit in PHASE_MASK, or it would set other status bits.
void lsi_set_phase(LSIState *s, int phase)
{
    s->sstat1 = uint8_t((s->sstat1 & ~PHASE_MASK) | phase);
}

void lsi_add_msg_byte(LSIState *s, uint8_t data)
{
    if (s->msg_len >= int(sizeof(s->msg))) {
        BADF("MSG IN data too long\n");
        return;
    }
    s->msg[s->msg_len++] = data;
}

// Handles a target that changes phase during a move: the script either goes on at a jump address
// or stops with a mismatch interrupt. The new phase is set last in both cases.
void lsi_bad_phase(LSIState *s, int out, int new_phase)
{
    if (s->ccntl0 & LSI_CCNTL0_ENPMJ) {
        s->dsp = ((s->ccntl0 & LSI_CCNTL0_PMJCTL) || out) ? s->pmjad1 : s->pmjad2;
    } else {
        lsi_script_scsi_interrupt(s, LSI_SIST0_MA, 0);
        lsi_stop_script(s);
    }
    lsi_set_phase(s, new_phase);
}

// Moves as much as both the script's count and the target's chunk allow. Leftovers on either side
// are kept for the next call.
void lsi_do_dma(LSIState *s, int out)
{
    if (!s->current_dma_len || !s->current_dev)
        return;  // waits for the target's data
    uint32_t count = s->dbc < s->current_dma_len ? s->dbc : s->current_dma_len;
    uint32_t addr = s->dnad;
    // The pointer is fetched once per chunk and then advanced. A null value means the next
    // transfer starts a new chunk.
    if (!s->dma_buf)
        s->dma_buf = s->current_dev->get_buf(s->current_dev, s->current_tag);
    if (!s->dma_buf || !lsi_in_ram(addr, count)) {
        // Cleared first, so the failed move is not left looking like one that awaits data.
        s->waiting = 0;
        lsi_script_dma_interrupt(s, LSI_DSTAT_BF);
        return;
    }
    s->dnad += count;
    s->csbc += count;
    s->dbc -= count;
    if (out)
        cpu_physical_memory_read(addr, s->dma_buf, int(count));
    else
        cpu_physical_memory_write(addr, s->dma_buf, int(count));
    s->current_dma_len -= count;
    if (s->current_dma_len == 0) {
        // The old pointer is dropped before the device is asked to go on, so the next chunk's
        // buffer is fetched afresh. For output, the bytes must already be in the buffer when
        // write_data is called.
        s->dma_buf = nullptr;
        if (out)
            s->current_dev->write_data(s->current_dev, s->current_tag);
        else
            s->current_dev->read_data(s->current_dev, s->current_tag);
    } else {
        // Data left in the chunk mean that the script's count is used up. With a chunk of 4096 and
        // a count of 1024, the next move starts 1024 bytes in, with 3072 left.
        s->dma_buf += count;
        lsi_resume_script(s);
    }
}

// Reconnects a queued command: restores its tag and data length, queues the messages that identify
// it and removes its entry.
void lsi_reselect(LSIState *s, uint32_t tag)
{
    int n = 0;
    while (n < s->active_commands && s->queue[n].tag != tag)
        n++;
    uint32_t id = (tag >> 8) & 0x0F;
    if (n == s->active_commands || id >= LSI_MAX_DEVS) {
        BADF("Reselected non-existant command tag=0x%x\n", tag);
        return;
    }
    lsi_queue *p = &s->queue[n];
    s->ssid = uint8_t(id | 0x80);
    s->current_dev = s->scsi_dev[id];
    s->scntl1 |= LSI_SCNTL1_CON;
    lsi_set_phase(s, PHASE_MI);
    s->current_tag = tag;
    s->current_dma_len = p->pending;
    s->dma_buf = nullptr;
    lsi_add_msg_byte(s, 0x80);  // identify
    // For tag 0x10305 the script reads 0x80, 0x20 and 0x05. An untagged command sends the first
    // byte alone.
    if (tag & LSI_TAG_VALID) {
        lsi_add_msg_byte(s, 0x20);
        lsi_add_msg_byte(s, uint8_t(tag));
    }
    s->msg_action = p->out ? 2 : 3;
    // The last entry fills the gap, so queue order is not kept. This comes after the last use of
    // p, whose slot is overwritten.
    s->active_commands--;
    if (n != s->active_commands)
        s->queue[n] = s->queue[s->active_commands];
}

void lsi_resume_script(LSIState *s)
{
    // State 2 means that lsi_block_move is still running and its caller will continue the loop.
    bool inside_move = s->waiting == 2;
    s->waiting = 0;
    if (!inside_move)
        lsi_execute_script(s);
}

// Runs instructions until the script stops, waits or uses up its budget.
void lsi_execute_script(LSIState *s)
{
    s->istat1 |= LSI_ISTAT1_SRUN;
    // A handler may lead back here. The guard avoids a second loop on the same state.
    if (s->in_engine)
        return;  // the running loop carries on
    s->in_engine = true;
    for (int n = 0;; n++) {
        if (n == LSI_RUN_BUDGET) {
            // The run flag stays set when the budget ends. The timer lets the rest of the machine
            // run before a long or endless script goes on.
            gorf_mod_timer(s->resume_timer, gorf_get_clock(vm_clock) + 1);
            break;
        }
        lsi_step(s);
        if (!(s->istat1 & LSI_ISTAT1_SRUN) || s->waiting)
            break;
        if (s->dcntl & LSI_DCNTL_SSM) {
            lsi_script_dma_interrupt(s, LSI_DSTAT_SSI);
            break;
        }
    }
    // Each exit from the loop must reach this, or later calls would return without running
    // anything.
    s->in_engine = false;
}
