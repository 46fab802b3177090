/*
 * Lets a test play the guest and the hypervisor around a device model. Port and memory accesses go
 * through the emulator's own dispatch, while the requests the device issues pile up in the global
 * fake and are decoded into typed lists. Virtual time moves only when a test sets or advances it,
 * and saved state passes through temporary files. Clock, port table, fake and RAM mapping are
 * process-wide, so device_test resets them around each test and only one guest_ram can be in
 * effect at a time.
 */
#include "dm/hw/testing/device_harness.h"

#include "dm/event_loop.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/savevm.h"
#include "dm/test_support/fake_control.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace harness {

namespace {

// Indexed by the io value of a row, so the order must follow that enum.
const char *const access_names[] = {"in", "out", "mmio read", "mmio write"};

zalt_hvmop_arg record_of(const fake_request &r)
{
    zalt_hvmop_arg arg{};
    // Copies no more than either side holds; fields beyond a short record stay zero.
    memcpy(&arg, r.record.data(), r.record.size() < sizeof arg ? r.record.size() : sizeof arg);
    return arg;
}

// Keeps the order in which the requests were made, which isa_line relies on to find the latest
// level. decode must read the union member that belongs to op.
template <typename T, typename Decode>
std::vector<T> hvm_ops(uint32_t op, Decode decode)
{
    std::vector<T> found;
    for (const fake_request &r : fake.requests)
        if (r.code == ZALTHVMOP && r.cmd == op)
            found.push_back(decode(record_of(r)));
    return found;
}

std::string temp_path()
{
    char path[] = "/tmp/device_harness_XXXXXX";
    int fd = mkstemp(path);
    // Only the name is wanted: users reopen the file by path and unlink it when done.
    if (fd >= 0)
        close(fd);
    return path;
}

// The newest section of that name: earlier tests' devices stay registered.
SaveStateEntry *section(const char *name, int instance)
{
    // Runs to the end of the list instead of stopping at a match, so the last one wins; null when
    // there is none.
    SaveStateEntry *found = nullptr;
    for (SaveStateEntry *se = first_se; se; se = se->next)
        if (!strcmp(se->idstr, name) && se->instance_id == instance)
            found = se;
    return found;
}

int write_chan(CharDriverState *s, const uint8_t *buf, int len)
{
    test_channel *t = static_cast<test_channel *>(s->opaque);
    // Takes at most accept bytes, so a test can force partial writes: 5 bytes with accept 3 stores
    // and returns 3. A negative accept counts as 0.
    int n = len < t->accept ? len : t->accept;
    if (n < 0)
        n = 0;
    t->written.insert(t->written.end(), buf, buf + n);
    return n;
}

int ioctl_chan(CharDriverState *s, int cmd, void *arg)
{
    test_channel *t = static_cast<test_channel *>(s->opaque);
    t->ioctls.push_back(cmd);
    // The parameters are copied because arg belongs to the caller; other commands leave just their
    // number.
    if (cmd == CHR_IOCTL_SERIAL_SET_PARAMS)
        t->params.push_back(*static_cast<GORFSerialSetParams *>(arg));
    return t->ioctl_result;
}

void accept_chan(CharDriverState *s)
{
    ++static_cast<test_channel *>(s->opaque)->accepted_input;
}

}  // namespace

uint32_t in(uint32_t port, int size)
{
    return do_inp(nullptr, port, uint64_t(size));
}

void out(uint32_t port, uint32_t value, int size)
{
    do_outp(nullptr, port, uint64_t(size), value);
}

uint32_t mmio_read(uint64_t address, int size)
{
    uint8_t bytes[4] = {};
    cpu_physical_memory_rw(address, bytes, size, 0);
    // Assembled low byte first whatever the host's order. Bytes beyond size stay zero, so a 2-byte
    // read of 0x34, 0x12 gives 0x1234; size may not exceed 4.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void mmio_write(uint64_t address, uint32_t value, int size)
{
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
    cpu_physical_memory_rw(address, bytes, size, 1);
}

// Performs the rows in order and goes on after a mismatch, so one run reports them all; an empty
// string means every read matched. Write rows skip the comparison.
std::string play(const std::vector<io_row> &rows)
{
    std::string mismatches;
    for (size_t i = 0; i < rows.size(); ++i) {
        const io_row &r = rows[i];
        uint32_t got = 0;
        switch (r.access) {
        case io::in:
            got = in(uint32_t(r.address), r.size);
            break;
        case io::mmio_read:
            got = mmio_read(r.address, r.size);
            break;
        case io::out:
            out(uint32_t(r.address), r.value, r.size);
            continue;
        case io::mmio_write:
            mmio_write(r.address, r.value, r.size);
            continue;
        }
        if (got != r.expected) {
            char line[128];
            snprintf(line, sizeof line, "row %zu: %s%d 0x%llx gave 0x%x, expected 0x%x\n", i,
                     access_names[int(r.access)], r.size * 8, (unsigned long long)r.address, got,
                     r.expected);
            mismatches += line;
        }
    }
    return mismatches;
}

std::vector<isa_level> isa_levels()
{
    return hvm_ops<isa_level>(HVM_OP_SET_ISA_IRQ_LEVEL, [](const zalt_hvmop_arg &a) {
        return isa_level{a.isa_irq_level.isa_irq, a.isa_irq_level.level};
    });
}

std::vector<intx_level> pci_intx()
{
    return hvm_ops<intx_level>(HVM_OP_SET_PCI_INTX_LEVEL, [](const zalt_hvmop_arg &a) {
        const auto &r = a.pci_intx_level;
        return intx_level{r.bus, r.device, r.intx, r.level};
    });
}

std::vector<link_route> link_routes()
{
    return hvm_ops<link_route>(HVM_OP_SET_PCI_LINK_ROUTE, [](const zalt_hvmop_arg &a) {
        return link_route{a.pci_link_route.link, a.pci_link_route.isa_irq};
    });
}

std::vector<hvm_param> hvm_params()
{
    return hvm_ops<hvm_param>(HVM_OP_SET_PARAM, [](const zalt_hvmop_arg &a) {
        return hvm_param{a.param.index, a.param.value};
    });
}

int isa_line(int irq)
{
    // -1 means that no request for this line has been recorded since the last clear.
    int level = -1;
    for (const isa_level &l : isa_levels())
        if (l.irq == irq)
            level = l.level;
    return level;
}

void clear_core()
{
    fake.requests.clear();
}

guest_ram::guest_ram(uint64_t bytes)
{
    const uint64_t chunk = uint64_t(1) << GUEST_CHUNK_SHIFT;
    for (uint64_t first = 0; first < bytes; first += chunk) {
        // The last chunk is shorter when bytes is not a multiple of the chunk size.
        chunks_.emplace_back(size_t(bytes - first < chunk ? bytes - first : chunk), 0);
        table_.push_back(chunks_.back().data());
    }
    // Published only after the loop, because growing table_ may move its storage.
    vmapping_table = table_.data();
    ram_size = phys_ram_size = bytes;
}

guest_ram::~guest_ram()
{
    // The chunks die with this object, so the global pointer to their table must not outlive it.
    vmapping_table = nullptr;
    ram_size = phys_ram_size = 0;
}

uint8_t *guest_ram::at(uint64_t address)
{
    return phys_addr_vmap(address);
}

int64_t vm_time()
{
    return gorf_get_clock(vm_clock);
}

void set_vm_time(int64_t ns)
{
    // The one way to set a stopped virtual clock: load its time base.
    std::string path = temp_path();
    GORFFile *f = gorf_fopen(path.c_str(), "wb");
    gorf_put_be64(f, uint64_t(ns));
    gorf_fclose(f);
    f = gorf_fopen(path.c_str(), "rb");
    int rc = timer_load(f, nullptr, 2);
    gorf_fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(rc, 0) << "the virtual clock runs";
}

void advance_vm_time(int64_t ns)
{
    int64_t target = vm_time() + ns;
    GORFTimer **list = gorf_active_timers(vm_clock);
    // Stops at each expiry instead of jumping to the target, so callbacks see the time they asked
    // for and timers they re-arm within the span fire too. A 10 ms timer re-armed from its expiry
    // fires at 10 and 20 when time advances by 25. Looking only at the head relies on the list
    // being sorted by expiry.
    while (*list && (*list)->expire_time <= target) {
        // A timer that is already overdue runs at the current time; the clock is not turned back
        // for it.
        if ((*list)->expire_time > vm_time())
            set_vm_time((*list)->expire_time);
        gorf_run_timers(list, vm_time());
        // Work a timer deferred to a bottom half is done before the next timer runs.
        gorf_bh_poll();
    }
    set_vm_time(target);
}

void clear_ports()
{
    isa_unassign_ioport(0, MAX_IOPORTS);
}

test_channel::test_channel()
{
    chr.chr_write = write_chan;
    chr.chr_ioctl = ioctl_chan;
    chr.chr_accept_input = accept_chan;
    // The handlers find the channel through this pointer, so the object must stay at its address
    // while a device uses it.
    chr.opaque = this;
}

int test_channel::deliver(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Room is asked for again before each piece, as the device may accept less each time: 5
        // bytes with room for 2 go as 2, 2 and 1. The result falls short of the full size when the
        // device stops accepting.
        int room = gorf_chr_can_read(&chr);
        if (room <= 0)
            break;
        int n = int(bytes.size() - done) < room ? int(bytes.size() - done) : room;
        std::vector<uint8_t> part(bytes.begin() + long(done), bytes.begin() + long(done) + n);
        gorf_chr_read(&chr, part.data(), n);
        done += size_t(n);
    }
    return int(done);
}

int save_and_load(const char *name, int instance, std::vector<uint8_t> *bytes)
{
    SaveStateEntry *se = section(name, instance);
    if (!se || !se->save_state || !se->load_state) {
        ADD_FAILURE() << "no section " << name << " instance " << instance;
        return -1;
    }
    std::string path = temp_path();
    GORFFile *f = gorf_fopen(path.c_str(), "wb");
    se->save_state(f, se->opaque);
    gorf_fclose(f);
    // Read only after the save file is closed, so buffered output has reached it.
    if (bytes) {
        FILE *raw = fopen(path.c_str(), "rb");
        bytes->clear();
        for (int c; (c = fgetc(raw)) != EOF;)
            bytes->push_back(uint8_t(c));
        fclose(raw);
    }
    f = gorf_fopen(path.c_str(), "rb");
    // Loads into the same device that was saved, under the version it registered; the handler's
    // result is returned, as distinct from the -1 above, which comes with a recorded failure.
    int rc = se->load_state(f, se->opaque, se->version_id);
    gorf_fclose(f);
    unlink(path.c_str());
    return rc;
}

// Feeds given bytes to the load handler under a version of the caller's choice, so a test can
// present older or malformed state.
int load_section(const char *name, int instance, int version, const std::vector<uint8_t> &bytes)
{
    SaveStateEntry *se = section(name, instance);
    if (!se || !se->load_state) {
        ADD_FAILURE() << "no section " << name << " instance " << instance;
        return -1;
    }
    std::string path = temp_path();
    FILE *raw = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), raw);
    fclose(raw);
    GORFFile *f = gorf_fopen(path.c_str(), "rb");
    int rc = se->load_state(f, se->opaque, version);
    gorf_fclose(f);
    unlink(path.c_str());
    return rc;
}

void device_test::SetUp()
{
    // Clocks are created once per process; they must exist before set_vm_time below.
    if (!vm_clock)
        init_timers();
    fake.reset();
    clear_ports();
    set_vm_time(1000000000);
    hv_gorf_use_foreign_mappings = 1;  // the guest's domain exists, as while it runs
}

// Removes the head of the timer list until none is left, then unhooks the ports, so neither time
// nor port accesses reach the old devices.
void device_test::TearDown()
{
    // Devices of this test stay allocated but must not act in the next one.
    while (GORFTimer *t = *gorf_active_timers(vm_clock))
        gorf_del_timer(t);
    clear_ports();
    fake.reset();
}

}  // namespace harness
