# Firmware for the port round-trip benchmark: batches of port writes that
# the device model serves (the BIOS debug port 0x402, which the board
# ignores; the POST port 0x80 never leaves the core), each batch
# ended by an empty line on the platform device's log port, so that the
# host sees one line per batch; then the board's shutdown port ends the run.

    .set LOG_PORT, 0x12
    .set DEBUG_PORT, 0x402
    .set SHUTDOWN_PORT, 0x8900
    .set BATCHES, 101
    .set WRITES_PER_BATCH, 200

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov $BATCHES, %ebx
1:  mov $WRITES_PER_BATCH, %ecx
    mov $DEBUG_PORT, %dx
2:  outb %al, %dx
    loop 2b
    mov $LOG_PORT, %dx
    mov $'\n', %al
    outb %al, %dx
    dec %ebx
    jnz 1b

    mov $shutdown, %esi
    mov $SHUTDOWN_PORT, %dx
3:  lodsb
    test %al, %al
    jz 4f
    outb %al, %dx
    jmp 3b
4:  cli
    hlt
    jmp 4b

    .section .data
shutdown: .asciz "Shutdown"

    .section .bss
    .balign 16
    .skip 1024
stack_top:
