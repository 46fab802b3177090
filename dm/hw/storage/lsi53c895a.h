// The LSI53C895A SCSI host adapter: its register file and interrupts
// (lsi53c895a.cpp) and the SCRIPTS processor that runs the guest's programs
// (lsi_scripts.cpp). Up to seven targets, IDs 0-6; the adapter is ID 7.
#pragma once

#include "dm/hw/pc/pci.h"
#include "dm/hw/storage/scsi_disk.h"

#include <stdint.h>

struct GORFTimer;

constexpr int LSI_MAX_DEVS = 7;
constexpr int LSI_SCRIPT_RAM_WORDS = 2048;
// Instructions one entry of the engine runs before it yields to the main
// loop and resumes from a timer, so that no program hangs the model; the
// program goes on only while virtual time runs.
constexpr int LSI_RUN_BUDGET = 10000;

enum {
    PHASE_DO = 0,
    PHASE_DI = 1,
    PHASE_CMD = 2,
    PHASE_ST = 3,
    PHASE_MO = 6,
    PHASE_MI = 7,
    PHASE_MASK = 7,
};

enum {
    LSI_SCNTL1_CON = 0x10,
    LSI_SCNTL1_RST = 0x08,
    LSI_SCNTL1_IARB = 0x02,
    LSI_SSTAT0_RST = 0x02,
    LSI_SSTAT0_WOA = 0x04,
    LSI_SOCL_ATN = 0x08,
    LSI_ISTAT0_DIP = 0x01,
    LSI_ISTAT0_SIP = 0x02,
    LSI_ISTAT0_INTF = 0x04,
    LSI_ISTAT0_SIGP = 0x20,
    LSI_ISTAT0_SRST = 0x40,
    LSI_ISTAT0_ABRT = 0x80,
    LSI_ISTAT1_SRUN = 0x02,
    LSI_DSTAT_IID = 0x01,
    LSI_DSTAT_SIR = 0x04,
    LSI_DSTAT_SSI = 0x08,
    LSI_DSTAT_ABRT = 0x10,
    LSI_DSTAT_BF = 0x20,
    LSI_DSTAT_DFE = 0x80,
    LSI_SIST0_RST = 0x02,
    LSI_SIST0_MA = 0x80,
    LSI_SIST1_GEN = 0x02,
    LSI_SIST1_STO = 0x04,
    LSI_DMODE_MAN = 0x01,
    LSI_DCNTL_STD = 0x04,
    LSI_DCNTL_SSM = 0x10,
    LSI_CCNTL0_PMJCTL = 0x40,
    LSI_CCNTL0_ENPMJ = 0x80,
    LSI_CTEST2_DACK = 0x01,
};

struct lsi_queue {
    uint32_t tag;
    uint32_t pending;  // bytes the target has ready, 0 none
    int out;
};

struct LSIState {
    PCIDevice pci_dev;
    int mmio_io_addr, ram_io_addr;
    uint32_t script_ram_base;
    int carry;
    int sense;  // status byte of the last completed command
    int msg_action;  // after MSG IN: 0 command, 1 disconnect, 2 data out, 3 data in
    int msg_len;
    uint8_t msg[8];
    int waiting;  // 0 running, 1 reselection, 2 inside a data move, 3 target data
    SCSIDevice *scsi_dev[LSI_MAX_DEVS];
    SCSIDevice *current_dev;
    int current_lun;
    uint32_t current_tag;
    uint32_t current_dma_len;
    int command_complete;  // 0 running, 1 data ready, 2 finished
    uint8_t *dma_buf;
    lsi_queue *queue;
    int queue_len, active_commands;
    uint32_t dsa, temp, dnad, dbc;
    uint8_t istat0, istat1, dcmd, dstat, dien, sist0, sist1, sien0, sien1, mbox0, mbox1, dfifo,
        ctest3, ctest4, ctest5, ccntl0, ccntl1;
    uint32_t dsp, dsps;
    uint8_t dmode, dcntl, scntl0, scntl1, scntl2, scntl3, sstat0, sstat1, scid, sxfer, socl,
        sdid, ssid, sfbr, stest1, stest2, stest3, sidl, stime0, respid0, respid1;
    uint32_t mmrs, mmws, sfs, drs, sbms, dmbs, dnad64, pmjad1, pmjad2, rbc, ua, ia, sbc, csbc;
    uint32_t scratch[18];
    uint32_t script_ram[LSI_SCRIPT_RAM_WORDS];
    GORFTimer *resume_timer;  // continues a run that used up its budget
    bool in_engine;  // target callbacks inside a run leave the run to go on
};

// Register file and interrupts (lsi53c895a.cpp).
uint8_t lsi_reg_readb(LSIState *s, int offset);
void lsi_reg_writeb(LSIState *s, int offset, uint8_t val);
void lsi_update_irq(LSIState *s);
void lsi_script_dma_interrupt(LSIState *s, int stat);
void lsi_script_scsi_interrupt(LSIState *s, int stat0, int stat1);
void lsi_stop_script(LSIState *s);
void lsi_soft_reset(LSIState *s);
void lsi_command_complete(void *opaque, int reason, uint32_t tag, uint32_t arg);

// The SCRIPTS processor (lsi_scripts.cpp).
void lsi_execute_script(LSIState *s);
void lsi_resume_script(LSIState *s);
void lsi_set_phase(LSIState *s, int phase);
void lsi_do_dma(LSIState *s, int out);
void lsi_reselect(LSIState *s, uint32_t tag);
void lsi_add_msg_byte(LSIState *s, uint8_t data);
void lsi_bad_phase(LSIState *s, int out, int new_phase);
// Whether [addr, addr + len) lies in guest RAM.
bool lsi_in_ram(uint32_t addr, uint32_t len);

// The board's interface.
void *lsi_scsi_init(PCIBus *bus, int devfn);
void lsi_scsi_attach(void *opaque, BlockDriverState *bd, int id);
