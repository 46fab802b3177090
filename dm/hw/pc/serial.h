// The 16550A UART: eight registers at a base port, 16-byte FIFOs, an
// interrupt line and a character channel as the far end.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct CharDriverState;
struct GORFTimer;

#define UART_FIFO_LENGTH 16

struct SerialFIFO {
    uint8_t data[UART_FIFO_LENGTH];
    uint8_t count;
    uint8_t itl;   // receive trigger level
    uint8_t tail;  // read index
    uint8_t head;  // write index
};

struct SerialState {
    uint16_t divider;
    uint8_t rbr;
    uint8_t thr;
    uint8_t tsr;
    uint8_t ier;
    uint8_t iir;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr;
    uint8_t msr;
    uint8_t scr;
    uint8_t fcr;
    int thr_ipending;
    gorf_irq irq;
    CharDriverState *chr;
    int last_break_enable;
    uint64_t base;
    int it_shift;
    int baudbase;
    int tsr_retry;
    uint64_t last_xmit_ts;
    SerialFIFO recv_fifo;
    SerialFIFO xmit_fifo;
    GORFTimer *fifo_timeout_timer;
    int timeout_ipending;
    GORFTimer *transmit_timer;
    uint64_t char_transmit_time;  // nanoseconds per character
    int poll_msl;                 // -1: modem status not polled
    GORFTimer *modem_status_poll;
};

SerialState *serial_init(int base, gorf_irq irq, int baudbase, CharDriverState *chr);
SerialState *serial_mm_init(uint64_t base, int it_shift, gorf_irq irq, int baudbase,
                            CharDriverState *chr, int ioregister);
