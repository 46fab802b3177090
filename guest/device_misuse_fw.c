/* The steps of a firmware that misuses the board's devices as a hostile
   guest would: it overlaps port decodes, moves BARs, hands the platform
   device bad video memory addresses, sets the RTC's year across its century,
   and drives the IDE disks and the CD-ROM through sequences that once
   stopped or hung the device model. Each step reports one line on the
   platform device's log port, "misuse: <step>: ok" or "misuse: <step>: FAIL
   <why>"; the run then ends through the board's shutdown port.

   The board it expects: a raw disk on the primary master (written through,
   its first sector beginning "sect"), one on the primary slave, an ISO image
   on the secondary master, the standard VGA and 32 MB of RAM. */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

static inline void outb(u16 port, u8 v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 port, u16 v) { __asm__ volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outl(u16 port, u32 v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port) { u8 v; __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u16 inw(u16 port) { u16 v; __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u32 inl(u16 port) { u32 v; __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }

enum {
    LOG_PORT = 0x12,
    SHUTDOWN_PORT = 0x8900,
    UNPLUG_PORT = 0x10,
    P = 0x1F0, PCTL = 0x3F6,  /* primary channel: the two disks */
    S = 0x170, SCTL = 0x376,  /* secondary channel: the CD-ROM */
    BM0 = 0xC000, BM1 = 0xC008,
    PLATFORM_IO = 0xC100,
    COM1 = 0x3F8,
    STATUS_BSY = 0x80, STATUS_DRQ = 0x08, STATUS_ERR = 0x01,
};

/* Guest RAM the DMA steps use: PRD tables and their buffers. */
#define PRD0 ((volatile u32 *)0x200000)
#define PRD1 ((volatile u32 *)0x200100)
#define BUF0 ((volatile u8 *)0x210000)
#define BUF1 ((volatile u8 *)0x220000)

static void say(const char *s)
{
    while (*s)
        outb(LOG_PORT, (u8)*s++);
}

static void report(const char *step, const char *failure)
{
    say("misuse: ");
    say(step);
    say(failure ? ": FAIL " : ": ok");
    if (failure)
        say(failure);
    say("\n");
}

/* ---- PCI configuration ---- */

static void pci_select(int devfn, int offset)
{
    outl(0xCF8, 0x80000000u | (u32)devfn << 8 | (u32)(offset & ~3));
}

static u32 pci_read(int devfn, int offset)
{
    pci_select(devfn, offset);
    return inl(0xCFC);
}

static void pci_write(int devfn, int offset, u32 value)
{
    pci_select(devfn, offset);
    outl(0xCFC, value);
}

static void pci_write16(int devfn, int offset, u16 value)
{
    pci_select(devfn, offset);
    outw(0xCFC + (offset & 2), value);
}

static int pci_find(u32 id)
{
    for (int devfn = 0; devfn < 256; devfn++)
        if (pci_read(devfn, 0) == id)
            return devfn;
    return -1;
}

static int ide_fn, platform_fn, pm_fn;

/* ---- steps over port decodes and BARs ---- */

static u8 serial_scratch(u8 value)
{
    outb(COM1 + 7, value);
    return inb(COM1 + 7);
}

/* An I/O BAR over the platform device's fixed ports takes none of them,
   and moving it on leaves them where they were. */
static const char *bar_over_fixed_ports(void)
{
    pci_write(ide_fn, 0x20, 0x10 | 1);
    int during = inw(0x10) == 0x49D2 && inb(0x12) == 1;
    pci_write(ide_fn, 0x20, BM0 | 1);
    if (!during)
        return "the BAR took the fixed ports";
    if (inw(0x10) != 0x49D2)
        return "moving the BAR removed the fixed ports";
    return 0;
}

/* An I/O BAR over the first serial port leaves the port to it. */
static const char *bar_over_serial_port(void)
{
    pci_write(platform_fn, 0x10, 0x300 | 1);
    int during = serial_scratch(0x5A) == 0x5A && serial_scratch(0xA5) == 0xA5;
    pci_write(platform_fn, 0x10, PLATFORM_IO | 1);
    if (!during)
        return "the BAR took the serial port";
    if (serial_scratch(0x3C) != 0x3C)
        return "moving the BAR removed the serial port";
    return 0;
}

/* The second DMA controller's address of channel `port`, as written and
   read back through its flip-flop. */
static u16 dma2_address(u16 port, u16 value)
{
    outb(0xD8, 0);
    outb(port, (u8)value);
    outb(port, (u8)(value >> 8));
    outb(0xD8, 0);
    u16 low = inb(port);
    return (u16)(low | inb(port) << 8);
}

/* A PM base over the second DMA controller takes none of its ports, in the
   device model or in the core. */
static const char *pm_base_over_dma(void)
{
    u16 before4 = dma2_address(0xC0, 0x1234), before6 = dma2_address(0xC8, 0x5678);
    pci_write(pm_fn, 0x40, 0xC0 | 1);
    u16 after4 = dma2_address(0xC0, 0x1234), after6 = dma2_address(0xC8, 0x5678);
    u16 after5 = dma2_address(0xC4, 0x1234);
    pci_write(pm_fn, 0x40, 0x1F40 | 1);
    if (after4 != before4 || after6 != before6 || after5 != before4)
        return "the PM block took the DMA controller's ports";
    return 0;
}

/* A memory BAR moved many times keeps working. */
static const char *memory_bar_moves(void)
{
    for (u32 i = 0; i < 64; i++)
        pci_write(platform_fn, 0x14, 0xF0000008u + (i % 8) * 0x1000000u);
    return pci_read(platform_fn, 0x14) == 0xF7000008u ? 0 : "the BAR reads back wrong";
}

/* Video memory addresses the platform device must refuse or take without
   ending the device model. */
static const char *video_memory_addresses(void)
{
    static const u32 addresses[] = {0xFFFFF000u, 0x1000800u, 0x1F00000u, 0x1000000u};
    for (unsigned i = 0; i < sizeof addresses / sizeof addresses[0]; i++)
        outl(PLATFORM_IO + 4, addresses[i]);
    return inl(PLATFORM_IO + 4) == 0x1000000u ? 0 : "the address reads back wrong";
}

/* ---- the RTC's year ---- */

static u8 cmos_read(u8 index)
{
    outb(0x70, index);
    return inb(0x71);
}

static void cmos_write(u8 index, u8 value)
{
    outb(0x70, index);
    outb(0x71, value);
}

/* Years across the RTC's century and back; the device model logs the
   offsets, which the test reads. */
static const char *rtc_years(void)
{
    static const u8 years[] = {0x00, 0x49, 0x99, 0x00, 0x99};
    u8 year = cmos_read(9);
    for (unsigned i = 0; i < sizeof years; i++)
        cmos_write(9, years[i]);
    cmos_write(9, year);
    return cmos_read(9) == year ? 0 : "the year reads back wrong";
}

/* ---- IDE and ATAPI ---- */

static int wait_idle(u16 ctl)
{
    for (int i = 0; i < 20000; i++) {
        u8 st = inb(ctl);
        if (!(st & STATUS_BSY))
            return st;
    }
    return -1;
}

/* A software reset of a channel, so that a failed step leaves the next one
   a drive that answers. */
static void channel_reset(u16 ctl)
{
    outb(ctl, 0x04);
    outb(ctl, 0x00);
    wait_idle(ctl);
}

static void ata_select(u16 base, int drive, u32 lba, u8 count)
{
    outb(base + 6, (u8)(0xE0 | drive << 4 | (lba >> 24 & 0x0F)));
    outb(base + 2, count);
    outb(base + 3, (u8)lba);
    outb(base + 4, (u8)(lba >> 8));
    outb(base + 5, (u8)(lba >> 16));
}

/* Sends a packet; the status once the drive has taken it (0 at once for a
   DMA packet, whose drive stays busy until the bus master runs), or -1. */
static int atapi_packet(const u8 *packet, int dma)
{
    outb(S + 6, 0xA0);
    outb(S + 1, (u8)dma);
    outb(S + 4, 0xFE);
    outb(S + 5, 0xFF);
    outb(S + 7, 0xA0);
    int st = wait_idle(SCTL);
    if (st < 0 || !(st & STATUS_DRQ))
        return -1;
    for (int i = 0; i < 12; i += 2)
        outw(S, (u16)(packet[i] | packet[i + 1] << 8));
    return dma ? 0 : wait_idle(SCTL);
}

/* Reads the blocks of a PIO reply into buf; the bytes the drive announced,
   or -1 when the drive did not end the reply. */
static int atapi_reply(u8 *buf, int size)
{
    int total = 0;
    for (int block = 0; block < 4; block++) {
        int st = wait_idle(SCTL);
        if (st < 0)
            return -1;
        if (!(st & STATUS_DRQ))
            return total;
        int n = inb(S + 4) | inb(S + 5) << 8;
        for (int i = 0; i < n; i += 2) {
            u16 w = inw(S);
            if (total + i < size)
                buf[total + i] = (u8)w;
            if (total + i + 1 < size)
                buf[total + i + 1] = (u8)(w >> 8);
        }
        total += n;
    }
    return -1;
}

/* Reads of the data port while the drive waits for a packet take nothing:
   the packet written afterwards is the one that runs. */
static const char *packet_window_reads(void)
{
    outb(S + 6, 0xA0);
    outb(S + 1, 0);
    outb(S + 4, 0xFE);
    outb(S + 5, 0xFF);
    outb(S + 7, 0xA0);
    wait_idle(SCTL);
    for (int i = 0; i < 6; i++)
        inw(S);
    if ((inb(SCTL) & (STATUS_BSY | STATUS_DRQ | STATUS_ERR)) != STATUS_DRQ) {
        channel_reset(SCTL);
        return "reads ended the packet window";
    }
    static const u8 inquiry[12] = {0x12, 0, 0, 0, 36};
    for (int i = 0; i < 12; i += 2)
        outw(S, (u16)(inquiry[i] | inquiry[i + 1] << 8));
    u8 reply[36];
    if (atapi_reply(reply, sizeof reply) != 36 || reply[0] != 0x05) {
        channel_reset(SCTL);
        return "the packet written did not run";
    }
    return 0;
}

/* A reply of odd length ends after its last byte. */
static const char *odd_length_reply(void)
{
    static const u8 inquiry[12] = {0x12, 0, 0, 0, 35};
    u8 reply[36];
    if (atapi_packet(inquiry, 0) < 0)
        return "the packet was not taken";
    int n = atapi_reply(reply, sizeof reply);
    if (n != 35) {
        channel_reset(SCTL);
        return "the reply did not end";
    }
    return reply[0] == 0x05 && reply[34] == '9' ? 0 : "the reply is wrong";
}

/* ATA WRITE SECTORS to the CD-ROM aborts; nothing reaches its image. */
static const char *cd_write_sectors(void)
{
    ata_select(S, 0, 16, 1);
    outb(S + 7, 0x30);
    int st = wait_idle(SCTL);
    if (st >= 0 && (st & STATUS_DRQ)) {
        for (int i = 0; i < 256; i++)
            outw(S, 0xAAAA);
        wait_idle(SCTL);
        return "the drive took the sector";
    }
    if (st < 0 || !(st & STATUS_ERR) || !(inb(S + 1) & 0x04))
        return "the command did not abort";
    return 0;
}

static void prd(volatile u32 *table, volatile u8 *buf, u32 bytes)
{
    table[0] = (u32)buf;
    table[1] = bytes | 0x80000000u;
}

/* Starts a bus-master transfer of 512 bytes for the disk `drive` of the
   primary channel; write: from BUF0 to the disk. */
static void disk_dma_start(int drive, u32 lba, int write)
{
    prd(PRD0, BUF0, 512);
    outl(BM0 + 4, (u32)PRD0);
    outb(BM0 + 2, 0x06);
    ata_select(P, drive, lba, 1);
    outb(P + 7, write ? 0xCA : 0xC8);
    outb(BM0, write ? 0x01 : 0x09);
}

/* Waits for the bus master at bm to end; the drive's status then, or -1. */
static int dma_wait(u16 bm, u16 ctl)
{
    for (int i = 0; i < 20000; i++) {
        if (!(inb(bm + 2) & 0x01)) {
            outb(bm, 0);
            return wait_idle(ctl);
        }
    }
    outb(bm, 0);
    return -1;
}

static int disk_dma_read(int drive, u32 lba)
{
    BUF0[0] = 0;
    disk_dma_start(drive, lba, 0);
    return dma_wait(BM0, PCTL);
}

/* Whether a command ended well: the drive ready, neither busy nor asking
   for data, no error. */
static int ended_well(int st)
{
    return st >= 0 && (st & (0x40 | STATUS_BSY | STATUS_DRQ | STATUS_ERR)) == 0x40;
}

static int flush_cache(int drive)
{
    outb(P + 6, (u8)(0xE0 | drive << 4));
    outb(P + 7, 0xE7);
    return ended_well(wait_idle(PCTL));
}

static int sector_zero_read(int drive)
{
    return ended_well(disk_dma_read(drive, 0)) && BUF0[0] == 's' && BUF0[1] == 'e';
}

/* A CD-ROM read of LBA 16 (the ISO's volume descriptor) by bus-master DMA,
   started; dma_wait ends it. */
static int cd_dma_start(void)
{
    static const u8 read10[12] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1};
    BUF1[1] = 0;
    prd(PRD1, BUF1, 2048);
    outl(BM1 + 4, (u32)PRD1);
    outb(BM1 + 2, 0x06);
    if (atapi_packet(read10, 1) < 0)
        return 0;
    outb(BM1, 0x09);
    return 1;
}

/* A flush and a read of the primary slave, then the slave unplugged through
   the platform device; then a written-through write of the primary master
   and a CD-ROM read at once: each completes. */
static const char *unplug_then_two_requests(void)
{
    if (!flush_cache(1) || !sector_zero_read(1))
        return "the slave's flush or read failed";
    outw(UNPLUG_PORT, 4);
    for (int i = 0; i < 512; i++)
        BUF0[i] = (u8)i;
    disk_dma_start(0, 1, 1);
    if (!cd_dma_start())
        return "the CD-ROM took no packet";
    int cd = dma_wait(BM1, SCTL);
    int disk = dma_wait(BM0, PCTL);
    const char *failure = 0;
    if (!ended_well(disk))
        failure = "the disk's write did not complete";
    else if (!ended_well(cd) || BUF1[1] != 'C' || BUF1[2] != 'D')
        failure = "the CD-ROM's read did not complete";
    if (failure) {
        channel_reset(PCTL);
        channel_reset(SCTL);
    }
    return failure;
}

/* FLUSH CACHE, two reads by DMA, then the CD-ROM ejected: the eject ends,
   and the drive then has no medium. */
static const char *flush_reads_then_eject(void)
{
    if (!flush_cache(0))
        return "the flush failed";
    if (!sector_zero_read(0) || !sector_zero_read(0))
        return "a read failed";
    static const u8 eject[12] = {0x1B, 0, 0, 0, 0x02};
    if (!ended_well(atapi_packet(eject, 0)))
        return "the eject failed";
    static const u8 request_sense[12] = {0x03, 0, 0, 0, 18};
    u8 sense[18];
    if (atapi_packet(request_sense, 0) < 0 || atapi_reply(sense, sizeof sense) != 18)
        return "no sense after the eject";
    static const u8 test_unit_ready[12] = {0};
    int st = atapi_packet(test_unit_ready, 0);
    if (st < 0 || !(st & STATUS_ERR) || (inb(S + 1) >> 4) != 2)
        return "the drive still has a medium";
    return 0;
}

static void shutdown(void)
{
    for (const char *s = "Shutdown"; *s; s++)
        outb(SHUTDOWN_PORT, (u8)*s);
}

static const struct {
    const char *name;
    const char *(*run)(void);
} steps[] = {
    {"bar over fixed ports", bar_over_fixed_ports},
    {"bar over serial port", bar_over_serial_port},
    {"pm base over dma", pm_base_over_dma},
    {"memory bar moves", memory_bar_moves},
    {"video memory addresses", video_memory_addresses},
    {"rtc years", rtc_years},
    {"packet window reads", packet_window_reads},
    {"odd length reply", odd_length_reply},
    {"cd write sectors", cd_write_sectors},
    {"unplug then two requests", unplug_then_two_requests},
    {"flush reads then eject", flush_reads_then_eject},
};

void misuse_main(void)
{
    ide_fn = pci_find(0x70108086u);
    platform_fn = pci_find(0x00016E8Bu);
    pm_fn = pci_find(0x71138086u);
    if (ide_fn < 0 || platform_fn < 0 || pm_fn < 0) {
        report("board", "a function is missing");
        shutdown();
        return;
    }
    pci_write(ide_fn, 0x20, BM0 | 1);
    pci_write16(ide_fn, 0x04, 0x05);
    pci_write(platform_fn, 0x10, PLATFORM_IO | 1);
    for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++)
        report(steps[i].name, steps[i].run());
    say("misuse: done\n");
    shutdown();
}
