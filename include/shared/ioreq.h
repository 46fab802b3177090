// The I/O request pages shared by the core and the device model: the
// synchronous request page (one slot per virtual CPU) and the buffered ring
// of writes that need no answer. Both live in guest RAM; every offset here is
// a wire format between the two sides.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define IOREQ_PORT_IO 0u
#define IOREQ_MEM_COPY 1u
#define IOREQ_TIME_OFFSET 7u
#define IOREQ_MAP_INVALIDATE 8u

#define IOREQ_DIR_WRITE 0u
#define IOREQ_DIR_READ 1u

// Slot states. The core writes NONE and READY, the device model INPROCESS
// and IORESP_READY (last, after every other field).
#define IOREQ_STATE_NONE 0u
#define IOREQ_STATE_READY 1u
#define IOREQ_STATE_INPROCESS 2u
#define IOREQ_STATE_IORESP_READY 3u

struct ioreq {
    uint64_t addr;   // port, or guest-physical address of a memory copy
    uint64_t size;   // bytes per element
    uint64_t count;  // elements
    uint64_t data;   // value, or guest-physical buffer when data_is_ptr
    uint8_t state : 4;
    uint8_t data_is_ptr : 1;
    uint8_t dir : 1;  // IOREQ_DIR_READ: from the device into the guest
    uint8_t df : 1;   // elements go downwards
    uint8_t pad : 1;
    uint8_t type;
    uint8_t _pad0[6];
    uint64_t io_count;  // requests the core posted in this slot
};
static_assert(sizeof(ioreq) == 48);
static_assert(offsetof(ioreq, size) == 8);
static_assert(offsetof(ioreq, count) == 16);
static_assert(offsetof(ioreq, data) == 24);
static_assert(offsetof(ioreq, type) == 33);
static_assert(offsetof(ioreq, io_count) == 40);
// The flag byte: state in bits 0-3, then data_is_ptr, dir, df.
struct ioreq_bytes_ {
    uint8_t b[48];
};
constexpr bool ioreq_flag_bits_()
{
    ioreq r{};
    r.state = 3;
    r.dir = 1;
    r.df = 1;
    return __builtin_bit_cast(ioreq_bytes_, r).b[32] == 0x63;
}
static_assert(ioreq_flag_bits_());

struct vcpu_iodata {
    ioreq vp_ioreq;
    uint32_t vp_eport;  // event-channel port bound for the device model
    uint32_t _pad0;
};
static_assert(sizeof(vcpu_iodata) == 56);
static_assert(offsetof(vcpu_iodata, vp_eport) == 48);

// Slot of virtual CPU n at byte n * 56.
#define SHARED_IOPAGE_SLOTS 73u
struct shared_iopage {
    vcpu_iodata vcpu_iodata[SHARED_IOPAGE_SLOTS];
    uint8_t _pad0[4096 - SHARED_IOPAGE_SLOTS * 56];
};
static_assert(sizeof(shared_iopage) == 4096);
static_assert(offsetof(shared_iopage, vcpu_iodata[1]) == 56);

// Size codes of a ring entry: 1, 2, 4 and 8 bytes. An 8-byte write takes two
// consecutive entries, the low 32 bits first.
#define BUF_IOREQ_SIZE_1 0u
#define BUF_IOREQ_SIZE_2 1u
#define BUF_IOREQ_SIZE_4 2u
#define BUF_IOREQ_SIZE_8 3u

struct buf_ioreq {
    uint32_t type : 8;
    uint32_t pad : 1;
    uint32_t dir : 1;
    uint32_t size : 2;
    uint32_t addr : 20;  // below 1 MB
    uint32_t data;
};
static_assert(sizeof(buf_ioreq) == 8);
static_assert(offsetof(buf_ioreq, data) == 4);
struct buf_ioreq_words_ {
    uint32_t w[2];
};
constexpr bool buf_ioreq_bits_()
{
    buf_ioreq r{};
    r.type = 7;
    r.dir = 1;
    r.size = 3;
    r.addr = 0xABCDE;
    return __builtin_bit_cast(buf_ioreq_words_, r).w[0] == (7u | 1u << 9 | 3u << 10 | 0xABCDEu << 12);
}
static_assert(buf_ioreq_bits_());

// The pointers count entries from 0 and are never reset; entry n lies in
// slot n mod IOREQ_BUFFER_SLOT_NUM, and write_pointer - read_pointer never
// exceeds it. Only the core advances write_pointer, only the device model
// read_pointer.
#define IOREQ_BUFFER_SLOT_NUM 511u
struct buffered_iopage {
    uint32_t read_pointer;
    uint32_t write_pointer;
    buf_ioreq buf_ioreq[IOREQ_BUFFER_SLOT_NUM];
};
static_assert(sizeof(buffered_iopage) == 4096);
static_assert(offsetof(buffered_iopage, write_pointer) == 4);
static_assert(offsetof(buffered_iopage, buf_ioreq) == 8);

}  // extern "C"
