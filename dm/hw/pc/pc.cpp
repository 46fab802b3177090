// The PC board set-up: every device created once in a fixed order, the
// CMOS bytes the firmware reads, and the ports that belong to the board
// itself (BIOS debug ports, POST, FPU error, port 0x92).
#include "dm/hw/pc/pc.h"

#include "dm/block/block.h"
#include "dm/cpu_record.h"
#include "dm/drive_table.h"
#include "dm/hw/pc/log_lines.h"
#include "dm/ioport.h"
#include "dm/machine.h"
#include "dm/neighbour_services.h"
#include "dm/savevm.h"
#include "dm/run_state.h"
#include "dm/settings.h"
#include "dm/timers.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds the PC machine. Both pc_init_pci and pc_init_isa go through pc_init1, which creates the
// CPUs, the interrupt controller, the chipset and the devices in turn, then has cmos_init describe
// the result to the firmware. A null PCI bus is what sends the helper functions down their ISA
// path. The order matters because later steps read file-level state that earlier ones fill,
// chiefly rtc_state and floppy_controller. Once the board runs, the port handlers, the boot-order
// hook and the board services go on using that state.
PCI_EMULATION_INFO_t *PciEmulationInfoHead;

// Loops over this table stop at the null name, so a new card must go before that row. The isa flag
// decides which member of init is valid: sb16 has 1 and init_isa, es1370 has 0 and init_pci.
struct soundhw soundhw[] = {
    {"sb16", "Creative Sound Blaster 16", 0, 1, {.init_isa = SB16_init}},
    {"es1370", "ENSONIQ AudioPCI ES1370", 0, 0, {.init_pci = es1370_init}},
    {nullptr, nullptr, 0, 0, {nullptr}},
};

// Declared ahead of its definition because isapc_machine below needs its address.
GORFMachineInitFunc pc_init_isa;
GORFMachine isapc_machine = {"isapc", "ISA-only PC", pc_init_isa, 0x400000, nullptr};

// The RTC, target of every CMOS write of the board.
RTCState *rtc_state;

namespace {

// Stays null on an ISA-only board, which pc_init1 tests before it sets up the memory mappings.
PCIDevice *i440fx_state;
fdctrl_t *floppy_controller;
gorf_irq ferr_irq;
// ISA network cards created so far, and so the index of the next free row in ne2000_ports.
int nb_ne2k;
// Characters of the shutdown string matched so far; between two writes it is 0 to 7.
int shutdown_index;

// The BIOS's and the VGA BIOS's messages on their information and debug
// ports: what they say of a boot that fails, among other things.
LogLines bios_messages[] = {{"bios: ", {}, 0}, {"bios debug: ", {}, 0},
                            {"vgabios: ", {}, 0}, {"vgabios debug: ", {}, 0}};

struct isa_port {
    int base;
    int irq;
};
const isa_port serial_ports[MAX_SERIAL_PORTS] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
const isa_port parallel_ports[MAX_PARALLEL_PORTS] = {{0x378, 7}, {0x278, 7}, {0x3BC, 7}};
const isa_port ne2000_ports[6] = {{0x300, 9}, {0x320, 10}, {0x340, 11},
                                  {0x360, 3}, {0x280, 4},  {0x380, 5}};
const int ide_iobase[2] = {0x1F0, 0x170};
const int ide_iobase2[2] = {0x3F6, 0x376};
const int ide_irq[2] = {14, 15};

void ioport80_write(void *, uint32_t, uint32_t) {}

void ioportF0_write(void *, uint32_t, uint32_t)
{
    gorf_set_irq(ferr_irq, 0);
}

// One handler serves all the BIOS ports and tells them apart by addr. A write to a panic port ends
// the whole process with status 1 and takes val as the line number; the message ports hand over
// one byte per write, each to its own entry of bios_messages.
void bochs_bios_write(void *, uint32_t addr, uint32_t val)
{
    // Eight characters without a terminator, so it may be read by index only, not as a C string.
    static const char shutdown_str[8] = {'S', 'h', 'u', 't', 'd', 'o', 'w', 'n'};
    switch (addr) {
    case 0x400:
    case 0x401:
        fprintf(stderr, "BIOS panic at rombios, line %d\n", int(val));
        exit(1);
    case 0x501:
    case 0x502:
        fprintf(stderr, "VGA BIOS panic, line %d\n", int(val));
        exit(1);
    case 0x402:
    case 0x403:
        log_lines_put(&bios_messages[addr - 0x402], uint8_t(val));
        break;
    case 0x500:
    case 0x503:
        // Ports 0x501 and 0x502 between these two are panic ports, so the entry is chosen by a
        // test and not by subtraction as above.
        log_lines_put(&bios_messages[addr == 0x500 ? 2 : 3], uint8_t(val));
        break;
    case 0x8900:
        // A wrong byte sends the match back to the start and is not itself tried as a first
        // character: after "SS" the index is 0, and a following "hutdown" requests nothing.
        if (val == uint8_t(shutdown_str[shutdown_index])) {
            if (++shutdown_index == 8) {
                // Set back first, so the index stays inside the string and the whole word can be
                // matched again.
                shutdown_index = 0;
                gorf_system_shutdown_request();
            }
        } else {
            shutdown_index = 0;
        }
        break;
    }
}

uint32_t ioport92_read(void *, uint32_t)
{
    // The gate state moves to bit 1 and the other bits read as 0, so an enabled gate reads as
    // 0x02.
    return uint32_t(ioport_get_a20()) << 1;
}

void ioport92_write(void *, uint32_t, uint32_t val)
{
    // Only bit 1 counts: 0x02 enables the gate, while 0x01 disables it.
    ioport_set_a20((val >> 1) & 1);
}

void cpu_section_save(GORFFile *f, void *opaque)
{
    cpu_save(f, opaque);
}

int cpu_section_load(GORFFile *f, void *opaque, int version_id)
{
    return cpu_load(f, opaque, version_id);
}

void main_cpu_reset(void *opaque)
{
    cpu_reset(static_cast<CPUState *>(opaque));
}

// A result of 0 stands for an unknown character, and set_boot_dev refuses the string on it, so no
// real device may be given the code 0.
int boot_device2nibble(char boot_device)
{
    switch (boot_device) {
    case 'a':
    case 'b':
        return 0x01;  // floppy
    case 'c':
        return 0x02;  // hard disk
    case 'd':
        return 0x03;  // CD-ROM
    case 'n':
        return 0x04;  // network
    }
    return 0;
}

// The CMOS boot-order nibbles; on a bad string the message goes through
// report and nothing is written.
int set_boot_dev(RTCState *s, const char *boot_device, int fd_bootchk_bit,
                 void (*report)(const char *fmt, ...))
{
    int nbds = int(strlen(boot_device));
    if (nbds > 3) {
        report("Too many boot devices for PC\n");
        return 1;
    }
    // Positions that the string leaves out stay 0. The loop checks every character before the
    // first write, so a refused string leaves the old order in place.
    int bds[3] = {0, 0, 0};
    for (int i = 0; i < nbds; ++i) {
        bds[i] = boot_device2nibble(boot_device[i]);
        if (bds[i] == 0) {
            report("Invalid boot device for PC: '%c'\n", boot_device[i]);
            return 1;
        }
    }
    // The first device goes in the low nibble. For "cad" the codes are 2, 1 and 3, so 0x3D gets
    // 0x12 and 0x38 gets 0x30 plus the floppy-check bit.
    rtc_set_memory(s, 0x3d, (bds[1] << 4) | bds[0]);
    rtc_set_memory(s, 0x38, (bds[2] << 4) | fd_bootchk_bit);
    return 0;
}

__attribute__((format(printf, 1, 2))) void report_stderr(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

// Types other than 0, 1 and 2 give 0, and cmos_init counts a drive as present just when the result
// is not 0.
int cmos_get_fd_drive_type(int fd0)
{
    switch (fd0) {
    case 0:
        return 4;  // 1.44 MB
    case 1:
        return 5;  // 2.88 MB
    case 2:
        return 2;  // 1.2 MB
    }
    return 0;
}

// Writes the type byte at type_ofs and nine bytes in a row from info_ofs. The CMOS has room for
// this on the first two disks only, at 0x1B and 0x24.
void cmos_init_hd(int type_ofs, int info_ofs, BlockDriverState *hd)
{
    RTCState *s = rtc_state;
    int cylinders, heads, sectors;
    bdrv_get_geometry_hint(hd, &cylinders, &heads, &sectors);
    // Type 47 is the user-defined type: the firmware takes the geometry from the bytes at info_ofs
    // instead of a built-in table.
    rtc_set_memory(s, type_ofs, 47);
    rtc_set_memory(s, info_ofs, cylinders & 0xFF);
    rtc_set_memory(s, info_ofs + 1, cylinders >> 8);
    rtc_set_memory(s, info_ofs + 2, heads);
    rtc_set_memory(s, info_ofs + 3, 0xFF);
    rtc_set_memory(s, info_ofs + 4, 0xFF);
    // Bit 3 marks more than eight heads: 16 heads give 0xC8, 8 heads give 0xC0.
    rtc_set_memory(s, info_ofs + 5, 0xC0 | ((heads > 8) << 3));
    rtc_set_memory(s, info_ofs + 6, cylinders & 0xFF);
    rtc_set_memory(s, info_ofs + 7, cylinders >> 8);
    rtc_set_memory(s, info_ofs + 8, sectors);
}

// A hint is stored one higher than the code, with 0 for no hint, so hint 3 gives 2. Without a hint
// the geometry decides: 16383 cylinders exceed 1024 and give 1, while a disk within all three
// limits gives 0.
int hd_translation(BlockDriverState *hd)
{
    int hint = bdrv_get_translation_hint(hd);
    if (hint != 0)
        return hint - 1;
    int cylinders, heads, sectors;
    bdrv_get_geometry_hint(hd, &cylinders, &heads, &sectors);
    return cylinders > 1024 || heads > 16 || sectors > 63;
}

// Needs rtc_state and floppy_controller to be set, as it uses both. Here ram_size is the part that
// pc_init1 places below 4 GB, not the guest's total.
void cmos_init(uint64_t ram_size, uint64_t above_4g_mem_size, const char *boot_device,
               BlockDriverState **hd_table)
{
    RTCState *s = rtc_state;
    // The pair 0x15/0x16 holds 0x0280, which is 640 KB of base memory, low byte first.
    rtc_set_memory(s, 0x15, 0x80);
    rtc_set_memory(s, 0x16, 0x02);
    // Memory above 1 MB in KB, kept to 16 bits: 32 MB gives 32768 - 1024 = 31744, or 0x7C00, and
    // from 65 MB on the value stays at 65535.
    uint64_t val = ram_size / 1024 - 1024;
    if (val > 65535)
        val = 65535;
    rtc_set_memory(s, 0x17, int(val & 0xFF));
    rtc_set_memory(s, 0x18, int(val >> 8));
    rtc_set_memory(s, 0x30, int(val & 0xFF));
    rtc_set_memory(s, 0x31, int(val >> 8));
    if (above_4g_mem_size) {
        rtc_set_memory(s, 0x5b, int((above_4g_mem_size >> 16) & 0xFF));
        rtc_set_memory(s, 0x5c, int((above_4g_mem_size >> 24) & 0xFF));
        rtc_set_memory(s, 0x5d, 0);
    }
    // Memory above 16 MB in 64 KB blocks: 128 MB gives 2048 - 256 = 1792, or 0x0700. The test
    // keeps the unsigned subtraction from wrapping on smaller guests.
    val = ram_size > (16u << 20) ? ram_size / 65536 - 256 : 0;
    if (val > 65535)
        val = 65535;
    rtc_set_memory(s, 0x34, int(val & 0xFF));
    rtc_set_memory(s, 0x35, int(val >> 8));
    rtc_set_memory(s, 0x5f, smp_cpus - 1);

    // The bit is the inverse of the setting: with fd_bootchk on, bit 0 of 0x38 stays clear. A
    // refused string ends the process here.
    if (set_boot_dev(s, boot_device, !fd_bootchk, report_stderr))
        exit(1);
    // Bit 0: no boot menu. The guest starts unattended, and the firmware's
    // prompt for a boot-menu key only waits out its delay (seconds here).
    rtc_set_memory(s, 0x3f, 0x01);

    int fd0 = cmos_get_fd_drive_type(fdctrl_get_drive_type(floppy_controller, 0));
    int fd1 = cmos_get_fd_drive_type(fdctrl_get_drive_type(floppy_controller, 1));
    rtc_set_memory(s, 0x10, (fd0 << 4) | fd1);
    int nb_floppies = (fd0 != 0) + (fd1 != 0);
    // The base value is 0x06. One floppy drive adds bit 0 and makes 0x07; two add bits 0 and 6 and
    // make 0x47.
    int equipment = 0x06 | (nb_floppies == 1 ? 0x01 : nb_floppies == 2 ? 0x41 : 0);
    rtc_set_memory(s, 0x14, equipment);

    // High nibble for disk 0, low nibble for disk 1. The value 0xF refers the firmware to the
    // extended type bytes 0x19 and 0x1A, which cmos_init_hd fills.
    rtc_set_memory(s, 0x12, (hd_table[0] ? 0xF0 : 0) | (hd_table[1] ? 0x0F : 0));
    if (hd_table[0])
        cmos_init_hd(0x19, 0x1b, hd_table[0]);
    if (hd_table[1])
        cmos_init_hd(0x1a, 0x24, hd_table[1]);
    // Two bits for each drive, with drive 0 lowest, so code 2 on drive 3 adds 0x80.
    int translation = 0;
    for (int i = 0; i < 4; ++i)
        if (hd_table[i])
            translation |= hd_translation(hd_table[i]) << (2 * i);
    rtc_set_memory(s, 0x39, translation);
}

// Gives null when no drive is configured at that place, so callers use the result as a presence
// test.
BlockDriverState *drive_at(BlockInterfaceType type, int bus, int unit)
{
    int index = drive_get_index(type, bus, unit);
    return index < 0 ? nullptr : drives_table[index].bdrv;
}

void create_cpus(const char *cpu_model)
{
    for (int i = 0; i < smp_cpus; ++i) {
        CPUState *env = cpu_x86_init();
        if (!env) {
            fprintf(stderr, "Unable to find x86 CPU definition\n");
            exit(1);
        }
        env->cpu_model_str = cpu_model;
        // The index i keeps the processors' saved sections apart; the section and reset functions
        // get env back as their opaque pointer.
        register_savevm("cpu", i, 4, cpu_section_save, cpu_section_load, env);
        gorf_register_reset(main_cpu_reset, env);
    }
}

void register_board_ports()
{
    register_ioport_write(0x400, 1, 2, bochs_bios_write, nullptr);
    register_ioport_write(0x401, 1, 2, bochs_bios_write, nullptr);
    register_ioport_write(0x402, 1, 1, bochs_bios_write, nullptr);
    register_ioport_write(0x403, 1, 1, bochs_bios_write, nullptr);
    register_ioport_write(0x8900, 1, 1, bochs_bios_write, nullptr);
    register_ioport_write(0x501, 1, 2, bochs_bios_write, nullptr);
    register_ioport_write(0x502, 1, 2, bochs_bios_write, nullptr);
    register_ioport_write(0x500, 1, 1, bochs_bios_write, nullptr);
    register_ioport_write(0x503, 1, 1, bochs_bios_write, nullptr);
}

// Cirrus wins if both flags are set. The vmsvga adapter needs PCI; without a bus it leaves a
// message and the set-up goes on with no display adapter.
void create_graphics(PCIBus *pci_bus, DisplayState *ds, int vga_ram_size)
{
    if (cirrus_vga_enabled) {
        if (pci_bus)
            pci_cirrus_vga_init(pci_bus, ds, phys_ram_base, 0, vga_ram_size);
        else
            isa_cirrus_vga_init(ds, phys_ram_base, 0, vga_ram_size);
    } else if (vmsvga_enabled) {
        if (pci_bus)
            pci_vmsvga_init(pci_bus, ds, phys_ram_base, 0, vga_ram_size);
        else
            fprintf(stderr, "%s: vmware_vga: no PCI bus\n", "pc_init1");
    } else if (pci_bus) {
        pci_vga_init(pci_bus, ds, phys_ram_base, 0, vga_ram_size, 0, 0);
    } else {
        isa_vga_init(ds, phys_ram_base, 0, vga_ram_size);
    }
}

// An entry without a model gets a default that fits the bus. The ne2k_isa model works on both
// boards; other names go to pci_nic_init, or end the process when there is no PCI bus.
void create_nics(PCIBus *pci_bus, gorf_irq *i8259)
{
    for (int i = 0; i < nb_nics; ++i) {
        NICInfo *nd = &nd_table[i];
        if (!nd->model)
            nd->model = pci_bus ? "ne2k_pci" : "ne2k_isa";
        if (!strcmp(nd->model, "ne2k_isa")) {
            // There are six rows of ports and lines, so a seventh ISA card is skipped without a
            // message.
            if (nb_ne2k < 6) {
                isa_ne2000_init(ne2000_ports[nb_ne2k].base, i8259[ne2000_ports[nb_ne2k].irq], nd);
                ++nb_ne2k;
            }
        } else if (pci_bus) {
            if (!strcmp(nd->model, "?"))
                fprintf(stderr, "gorf: Supported ISA NICs: ne2k_isa\n");
            pci_nic_init(pci_bus, nd, -1);
        } else if (!strcmp(nd->model, "?")) {
            fprintf(stderr, "gorf: Supported ISA NICs: ne2k_isa\n");
            exit(1);
        } else {
            fprintf(stderr, "gorf: Unsupported NIC: %s\n", nd->model);
            exit(1);
        }
    }
}

void create_sound(PCIBus *pci_bus, gorf_irq *i8259)
{
    bool any = false;
    for (struct soundhw *c = soundhw; c->name; ++c)
        any = any || c->enabled;
    // The audio layer is started only when some card is enabled, and a null result from it leaves
    // the board without sound instead of ending the set-up.
    if (!any)
        return;
    AudioState *audio = AUD_init();
    if (!audio)
        return;
    for (struct soundhw *c = soundhw; c->name; ++c) {
        if (!c->enabled)
            continue;
        // An enabled PCI card on an ISA-only board is passed over.
        if (c->isa)
            c->init.init_isa(audio, i8259);
        else if (pci_bus)
            c->init.init_pci(pci_bus, audio);
    }
}

// Creates a controller for each bus number up to the highest, even one without drives in between;
// a max_bus below 0 creates none. Call it only with a PCI bus.
void create_scsi(PCIBus *pci_bus)
{
    int max_bus = drive_get_max_bus(IF_SCSI);
    for (int bus = 0; bus <= max_bus; ++bus) {
        void *scsi = lsi_scsi_init(pci_bus, -1);
        // Stops at unit 6 because SCSI id 7 is by convention the controller's own.
        for (int unit = 0; unit < 7; ++unit) {
            BlockDriverState *bd = drive_at(IF_SCSI, bus, unit);
            if (bd)
                lsi_scsi_attach(scsi, bd, unit);
        }
    }
}

void pc_init1(uint64_t ram_size, int vga_ram_size, const char *boot_device, DisplayState *ds,
              int pci_enabled, const char *cpu_model)
{
    // RAM from 0xE0000000 up is counted as lying above 4 GB: 0xF0000000 bytes split into
    // 0xE0000000 below and 0x10000000 above.
    uint64_t below_4g_mem_size = ram_size, above_4g_mem_size = 0;
    if (ram_size >= 0xE0000000u) {
        above_4g_mem_size = ram_size - 0xE0000000u;
        below_4g_mem_size = 0xE0000000u;
    }
    // The hook writes through rtc_state, which is set further down, so it must not be called
    // before rtc_init has run.
    gorf_register_boot_set(pc_boot_set);
    create_cpus(cpu_model ? cpu_model : "gorf32");
    register_board_ports();

    gorf_irq *cpu_irq = gorf_allocate_irqs(nullptr, nullptr, 1);
    gorf_irq *i8259 = i8259_init(cpu_irq[0]);
    ferr_irq = i8259[13];

    PCIBus *pci_bus = nullptr;
    // Base for the other functions of the same chip: IDE is at +1, USB at +2 and power management
    // at +3.
    int piix3_devfn = -1;
    if (pci_enabled) {
        pci_bus = i440fx_init(&i440fx_state);
        piix3_devfn = piix3_init(pci_bus, -1);
    }
    register_ioport_write(0x80, 1, 1, ioport80_write, nullptr);
    register_ioport_write(0xF0, 1, 1, ioportF0_write, nullptr);

    create_graphics(pci_bus, ds, vga_ram_size);
    rtc_state = rtc_init(0x70, i8259[8]);
    register_ioport_read(0x92, 1, 1, ioport92_read, nullptr);
    register_ioport_write(0x92, 1, 1, ioport92_write, nullptr);
    if (pci_enabled)
        pci_vyr_platform_init(pci_bus);

    for (int i = 0; i < MAX_SERIAL_PORTS; ++i)
        if (serial_hds[i])
            serial_init(serial_ports[i].base, i8259[serial_ports[i].irq], 115200, serial_hds[i]);
    for (int i = 0; i < MAX_PARALLEL_PORTS; ++i)
        if (parallel_hds[i])
            parallel_init(parallel_ports[i].base, i8259[parallel_ports[i].irq], parallel_hds[i]);
    create_nics(pci_bus, i8259);

    // Bus numbers start at 0, so 1 is the highest allowed: two channels with two drives each,
    // drive 3 being bus 1, unit 1.
    if (drive_get_max_bus(IF_IDE) > 1) {
        fprintf(stderr, "gorf: too many IDE bus\n");
        exit(1);
    }
    BlockDriverState *hd[4];
    for (int i = 0; i < 4; ++i)
        hd[i] = drive_at(IF_IDE, i / 2, i % 2);
    if (pci_enabled) {
        pci_piix3_ide_init(pci_bus, hd, piix3_devfn + 1, i8259);
    } else {
        for (int i = 0; i < 2; ++i)
            isa_ide_init(ide_iobase[i], ide_iobase2[i], i8259[ide_irq[i]], hd[2 * i],
                         hd[2 * i + 1]);
    }

    i8042_init(i8259[1], i8259[12], 0x60);
    DMA_init(0);
    create_sound(pci_bus, i8259);

    BlockDriverState *fd[2] = {drive_at(IF_FLOPPY, 0, 0), drive_at(IF_FLOPPY, 0, 1)};
    // Has to come before cmos_init, which asks this controller for its drive types.
    floppy_controller = fdctrl_init(i8259[6], 2, 0, 0x3F0, fd);

    cmos_init(below_4g_mem_size, above_4g_mem_size, boot_device, hd);

    if (pci_enabled && usb_enabled)
        usb_uhci_piix3_init(pci_bus, piix3_devfn + 2);
    if (pci_enabled && acpi_enabled)
        // No SMBus comes back, so the EEPROM buffer of a real board has
        // nothing to be attached to.
        piix4_pm_init(pci_bus, piix3_devfn + 3, 0xB100, i8259[9]);
    if (i440fx_state)
        i440fx_init_memory_mappings(i440fx_state);
    if (pci_enabled) {
        create_scsi(pci_bus);
        for (PCI_EMULATION_INFO_t *p = PciEmulationInfoHead; p; p = p->next)
            pci_emulation_init(pci_bus, p);
    }
}

__attribute__((format(printf, 1, 2))) void report_monitor(const char *fmt, ...)
{
    // Longer messages are cut to 255 characters.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Goes through "%s" because a refused boot character quoted in the text may itself be a
    // percent sign.
    term_printf("%s", text);
}

}  // namespace

// Returns 1 for a refused string. It passes 0 for the floppy-check bit, so after a success byte
// 0x38 holds the third device's code alone.
int pc_boot_set(const char *boot_device)
{
    return set_boot_dev(rtc_state, boot_device, 0, report_monitor);
}

// Acts on the first processor, so create_cpus must have run; ioport_get_a20 reads the same one
// back from bit 20 of its address mask.
void ioport_set_a20(int enable)
{
    cpu_x86_set_a20(first_cpu, enable);
}

int ioport_get_a20(void)
{
    return (first_cpu->a20_mask >> 20) & 1;
}

void cmos_set_s3_resume(void)
{
    if (rtc_state)
        rtc_set_memory(rtc_state, 0x0F, 0xFE);
}

void cpu_set_ferr(void)
{
    gorf_set_irq(ferr_irq, 1);
}

uint64_t cpu_get_tsc(CPUX86State *)
{
    return uint64_t(cpu_get_ticks());
}

int apic_init(CPUState *)
{
    return 0;
}

void vmport_init(CPUX86State *) {}

// The unnamed parameters are ignored. The result is always 0, since the errors that pc_init1
// itself finds fatal end the process.
int pc_init_pci(uint64_t ram_size, int vga_ram_size, const char *boot_device, DisplayState *ds,
                const char *, const char *, const char *, const char *cpu_model, const char *)
{
    pc_init1(ram_size, vga_ram_size, boot_device, ds, 1, cpu_model);
    return 0;
}

int pc_init_isa(uint64_t ram_size, int vga_ram_size, const char *boot_device, DisplayState *ds,
                const char *, const char *, const char *, const char *cpu_model, const char *)
{
    pc_init1(ram_size, vga_ram_size, boot_device, ds, 0, cpu_model);
    return 0;
}
