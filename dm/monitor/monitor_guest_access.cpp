// The monitor commands that read the guest: memory dumps, the value
// printer, port reads, the checksum and memory saves. Guest memory is read
// only where it is guest RAM.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dm/cpu_record.h"
#include "dm/monitor/disassembler.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_guest_access.h"
#include "dm/monitor/monitor_registers.h"

namespace {

// The most that do_sum and memory_save read at once. It has to stay within the page size, or a
// range could span a third page that in_guest_ram does not look at.
constexpr int chunk_bytes = 1024;
constexpr uint64_t page_mask = ~uint64_t(4095);

// The commands receive 64-bit values as two halves. The high one is widened before the shift, so 1
// and 0x10 give 0x100000010.
uint64_t join(uint32_t high, uint32_t low)
{
    return (uint64_t(high) << 32) | low;
}

// The translation is asked for the start of the page and the offset is added back: 0x12345 is
// looked up as 0x12000, then 0x345 is added. env is not used for a physical address and may be
// null there.
uint64_t guest_phys(CPUState *env, uint64_t addr, bool is_physical)
{
    if (is_physical)
        return addr;
    return cpu_get_phys_page_debug(env, addr & page_mask) + (addr & ~page_mask);
}

// Whether len bytes (at most chunk_bytes) at addr are guest RAM; the two ends
// decide, as the range spans at most two pages and two chunks.
bool in_guest_ram(CPUState *env, uint64_t addr, int len, bool is_physical)
{
    if (len <= 0)
        return true;
    // The last byte is used rather than the end after it, so a range may reach the very top
    // address. Two bytes at 0xffffffffffffffff would give last 0, which is below addr and is
    // refused.
    uint64_t last = addr + uint64_t(len - 1);
    if (last < addr)
        return false;
    return phys_addr_vmap(guest_phys(env, addr, is_physical)) &&
           phys_addr_vmap(guest_phys(env, last, is_physical));
}

void refuse(uint64_t addr)
{
    term_printf("address 0x%016" PRIx64 " is outside guest RAM\n", addr);
}

// Reads len bytes (at most chunk_bytes) of guest RAM; false after the message.
bool read_guest(CPUState *env, uint64_t addr, uint8_t *buf, int len, bool is_physical)
{
    if (!in_guest_ram(env, addr, len, is_physical)) {
        refuse(addr);
        return false;
    }
    // This path leaves env alone, which is why do_sum can pass null.
    if (is_physical)
        cpu_physical_memory_rw(addr, buf, len, 0);
    else
        cpu_memory_rw_debug(env, addr, buf, len, 0);
    return true;
}

// Prints the byte as a C character constant. The quote and the backslash are escaped, and bytes
// outside printable ASCII appear in hex, so 0 is shown as '\x00'.
void print_char(int c)
{
    term_printf("'");
    switch (c) {
    case '\'': term_printf("\\'"); break;
    case '\\': term_printf("\\\\"); break;
    case '\n': term_printf("\\n"); break;
    case '\r': term_printf("\\r"); break;
    default:
        if (c >= 32 && c <= 126)
            term_printf("%c", c);
        else
            term_printf("\\x%02x", c);
        break;
    }
    term_printf("'");
}

// Pads each value to the widest one of its size so that the columns line up. The decimal width
// works out as 3, 5, 10 and 20 digits for 1, 2, 4 and 8 bytes, and the octal one as 3 digits for 1
// byte and 11 for 4.
void print_unit(int format, int size, uint64_t v)
{
    switch (format) {
    case 'o': term_printf("%#*" PRIo64, (size * 8 + 2) / 3, v); break;
    case 'x': term_printf("0x%0*" PRIx64, size * 2, v); break;
    case 'u': term_printf("%*" PRIu64, (size * 80 + 32) / 33, v); break;
    case 'd': term_printf("%*" PRId64, (size * 80 + 32) / 33, int64_t(v)); break;
    case 'c': print_char(int(v & 0xff)); break;
    }
}

// Building the value from the last byte down gives the same result on any host: the bytes 34 12
// load as 0x1234.
uint64_t load_le(const uint8_t *p, int size)
{
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// The longest instruction that x86 allows.
constexpr int max_insn_bytes = 15;

// Format 'i': count instructions from addr, 16-bit code with size h, 32-bit
// with w, else as the guest's processor runs now. An instruction that would
// run out of guest RAM ends the listing with the refusal.
void disassembly(int count, int wsize, uint64_t addr, bool is_physical)
{
    bool code32 = wsize == 2 ? false : wsize == 4 ? true : monitor_code32();
    CPUState *env = is_physical ? nullptr : mon_get_cpu();
    // Without a CPU a virtual address can't be translated, so only the address is printed.
    if (!is_physical && !env) {
        term_printf("%016" PRIx64 ":", addr);
        return;
    }
    for (int i = 0; i < count; i++) {
        int len = max_insn_bytes;
        // Near the end of guest RAM the window shrinks until it fits. With 3 bytes left, an
        // instruction of up to 3 bytes is still listed.
        while (len > 0 && !in_guest_ram(env, addr, len, is_physical))
            len--;
        uint8_t buf[max_insn_bytes];
        std::string text;
        unsigned n = len > 0 && read_guest(env, addr, buf, len, is_physical)
                         ? disassembler::disassemble(buf, unsigned(len), code32, uint32_t(addr),
                                                     &text)
                         : 0;
        if (n == 0) {
            // Names the first byte that could not be used, which is addr itself when len came down
            // to 0.
            refuse(addr + uint64_t(len));
            return;
        }
        term_printf("%016" PRIx64 ":  %s\n", addr, text.c_str());
        addr += n;
    }
}

void memory_dump(int count, int format, int wsize, uint64_t addr, bool is_physical)
{
    if (format == 'i') {
        disassembly(count, wsize, addr, is_physical);
        return;
    }
    // Characters are single bytes whatever size was asked for, and an unknown size falls back to
    // 4.
    if (format == 'c')
        wsize = 1;
    if (wsize != 1 && wsize != 2 && wsize != 4 && wsize != 8)
        wsize = 4;
    int line_size = wsize == 1 ? 8 : 16;
    CPUState *env = is_physical ? nullptr : mon_get_cpu();
    // Widened before multiplying, as a large count times 8 would overflow an int.
    int64_t len = int64_t(count) * wsize;
    while (len > 0) {
        int l = len > line_size ? line_size : int(len);
        if (env || is_physical) {
            // Checked before the address is printed, so a refusal never follows a half-printed
            // line. Lines before it stay on the screen.
            if (!in_guest_ram(env, addr, l, is_physical)) {
                refuse(addr);
                return;
            }
        }
        term_printf("%016" PRIx64 ":", addr);
        if (!is_physical && !env)
            break;
        uint8_t buf[16];
        read_guest(env, addr, buf, l, is_physical);
        // Both the line size and the remaining length are multiples of wsize, so no unit is cut.
        // Five units of 4 bytes print as one line of 16 bytes and one of 4.
        for (int i = 0; i + wsize <= l; i += wsize) {
            term_printf(" ");
            print_unit(format, wsize, load_le(buf + i, wsize));
        }
        term_printf("\n");
        addr += uint64_t(l);
        len -= l;
    }
}

// Every way the save can fail is said: the file's cause, a part outside
// guest RAM, a write the host refused.
void memory_save(uint64_t addr, int size, const char *filename, bool is_physical)
{
    CPUState *env = mon_get_cpu();
    // Only a virtual save needs a CPU. The test precedes fopen, which would create the file or
    // empty an existing one.
    if (!is_physical && !env) {
        term_printf("no cpu defined\n");
        return;
    }
    FILE *f = fopen(filename, "wb");
    if (!f) {
        term_printf("could not open '%s': %s\n", filename, strerror(errno));
        return;
    }
    uint8_t buf[chunk_bytes];
    bool written = true;
    // The size is taken as unsigned, so values from 2 GB up to 4 GB less one byte, which are
    // negative as an int, still count as lengths.
    for (int64_t left = uint32_t(size); left > 0 && written;) {
        int l = left > chunk_bytes ? chunk_bytes : int(left);
        // read_guest has already printed the refusal. written stays true, so no second message
        // follows, and the file keeps the chunks saved so far.
        if (!read_guest(env, addr, buf, l, is_physical))
            break;
        // A physical save flushes after each chunk, so a failed write stops it at that chunk
        // instead of showing up later.
        written = fwrite(buf, 1, size_t(l), f) == size_t(l) && (!is_physical || fflush(f) == 0);
        addr += uint64_t(l);
        left -= l;
    }
    // Closing writes out what is still buffered, so a failure here is a failed write too.
    if (fclose(f) != 0)
        written = false;
    if (!written)
        term_printf("could not write '%s': %s\n", filename, strerror(errno));
}

}  // namespace

void do_memory_dump(int count, int format, int size, uint32_t addrh, uint32_t addrl)
{
    memory_dump(count, format, size, join(addrh, addrl), false);
}

void do_physical_memory_dump(int count, int format, int size, uint32_t addrh, uint32_t addrl)
{
    memory_dump(count, format, size, join(addrh, addrl), true);
}

// The count and the size are ignored. The value is printed without padding, and formats other than
// o, x, u and c print as signed decimal.
void do_print(int, int format, int, uint32_t valh, uint32_t vall)
{
    uint64_t val = join(valh, vall);
    switch (format) {
    case 'o': term_printf("%#" PRIo64, val); break;
    case 'x': term_printf("%#" PRIx64, val); break;
    case 'u': term_printf("%" PRIu64, val); break;
    case 'c': print_char(int(val & 0xff)); break;
    default: term_printf("%" PRId64, int64_t(val)); break;
    }
    term_printf("\n");
}

void do_ioport_read(int, int, int size, int addr, int has_index, int index)
{
    // With an index the port after addr is used as well, so 0xffff is accepted alone but refused
    // with an index.
    if (uint32_t(addr) + uint32_t(has_index ? 1 : 0) > 0xffff) {
        term_printf("port 0x%x is outside the I/O port space\n", uint32_t(addr));
        return;
    }
    // For a pair of index and data ports, the index goes to addr and the value is read from the
    // next port: 0x70 with an index reads 0x71.
    if (has_index) {
        cpu_outb(nullptr, addr & 0xffff, index & 0xff);
        addr++;
    }
    addr &= 0xffff;
    uint32_t val;
    int suffix;
    switch (size) {
    case 2:
        val = uint32_t(cpu_inw(nullptr, addr));
        suffix = 'w';
        break;
    case 4:
        val = uint32_t(cpu_inl(nullptr, addr));
        suffix = 'l';
        break;
    default:
        // Any other size reads one byte. size is set to match because it also determines the
        // printed width.
        size = 1;
        val = uint32_t(cpu_inb(nullptr, addr));
        suffix = 'b';
        break;
    }
    term_printf("port%c[0x%04x] = %#0*x\n", suffix, addr, size * 2, val);
}

// A 16-bit checksum over physical memory: the sum is rotated right by one bit, then the next byte
// is added. For the bytes 01 02 it goes from 1 to 0x8000 and then to 0x8002, printed as 32770.
void do_sum(uint32_t start, uint32_t size)
{
    uint32_t sum = 0;
    uint8_t buf[chunk_bytes];
    // Held in 64 bits so that a range starting just below 4 GB runs on instead of wrapping to 0.
    uint64_t addr = start;
    for (int64_t left = size; left > 0;) {
        int l = left > chunk_bytes ? chunk_bytes : int(left);
        // Part of a range gives no sum: only the refusal is printed.
        if (!read_guest(nullptr, addr, buf, l, true))
            return;
        for (int i = 0; i < l; i++) {
            sum = (sum >> 1) | (sum << 15);
            sum = (sum + buf[i]) & 0xffff;
        }
        addr += uint64_t(l);
        left -= l;
    }
    term_printf("%05d\n", int(sum));
}

void do_memory_save(uint32_t valh, uint32_t vall, int size, const char *filename)
{
    memory_save(join(valh, vall), size, filename, false);
}

void do_physical_memory_save(uint32_t valh, uint32_t vall, int size, const char *filename)
{
    memory_save(join(valh, vall), size, filename, true);
}
