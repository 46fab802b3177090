/*
 * Plays the guest's side of VM entries so the core's exit handling can be observed step by step. A
 * session loads the driver and image, gives the guest its RAM and installs a hook that runs in
 * place of guest execution. At entry i the hook saves the VMCS and register state, then writes
 * exit i, so entry i + 1 shows how the core handled it. Script and snapshots sit in one global
 * shared by hook and session, so only one scripted guest can be in use at a time.
 */
#include "tests/support/scripted_guest.h"


#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

using namespace platform::cpu;
using namespace platform::kernel;

namespace scripted_guest {

namespace {

// Set during static initialisation, before main; a ZALT_CPUS already in the environment is kept.
struct cpus_env {
    cpus_env() { setenv("ZALT_CPUS", "2", 0); }
} cpus_env_instance;

constexpr size_t kMaxEntries = 64;

// Touched only by the guest-execution hook while a run call is in progress,
// and by the test between run calls.
struct script {
    const exit_case *cases = nullptr;
    size_t count = 0;
    uint32_t final_reason = 0;
    size_t entries = 0;
    snapshot at[kMaxEntries];
} g_script;

snapshot take(const vm_entry_request &r)
{
    const vmcs_region *v = r.vmcs;
    // Filled by position, so this order must follow the members of snapshot.
    return {vmcs_get(v, GUEST_RIP),
            vmcs_get(v, GUEST_RFLAGS),
            vmcs_get(v, GUEST_CS_SELECTOR),
            vmcs_get(v, GUEST_CS_AR_BYTES),
            r.gprs,
            vmcs_get(v, VM_ENTRY_INTR_INFO),
            vmcs_get(v, VM_ENTRY_EXCEPTION_ERROR_CODE),
            vmcs_get(v, GUEST_CR0),
            vmcs_get(v, CR0_READ_SHADOW),
            vmcs_get(v, GUEST_CR4),
            vmcs_get(v, CR4_READ_SHADOW),
            vmcs_get(v, EXCEPTION_BITMAP),
            vmcs_get(v, HOST_CR0),
            vmcs_get(v, CPU_BASED_VM_EXEC_CONTROL),
            vmcs_get(v, GUEST_SYSENTER_EIP),
            vmcs_get(v, GUEST_INTERRUPTIBILITY_INFO)};
}

void scripted(vm_entry_request &r)
{
    script &s = g_script;
    if (s.entries < kMaxEntries)
        s.at[s.entries] = take(r);
    // Counts entries past the array too; only the snapshot is dropped.
    size_t i = s.entries++;
    if (i < s.count)
        s.cases[i].make_exit(r);
    else
        exit_with(r, s.final_reason, 0, 1);
}

}  // namespace

void exit_with(vm_entry_request &r, uint32_t reason, uint32_t qual, uint32_t len,
               uint32_t intr_info)
{
    vmcs_set(r.vmcs, VM_EXIT_INSTRUCTION_LEN, len);
    vmcs_set(r.vmcs, VM_EXIT_INTR_INFO, intr_info);
    vmcs_set(r.vmcs, IDT_VECTORING_INFO, 0);
    record_vm_exit(r.vmcs, reason, qual);
}

void leave_protected_mode_at(vm_entry_request &r, uint32_t ip)
{
    // The selector fields lie two apart, from ES at 0 to GS at 5.
    for (uint32_t i = 0; i < 6; i++) {
        vmcs_set(r.vmcs, GUEST_ES_AR_BYTES + 2 * i, i == 1 ? 0x9B : 0x93);  // CS is the second
        vmcs_set(r.vmcs, GUEST_ES_LIMIT + 2 * i, 0xFFFF);
    }
    // The exit reports a 3-byte instruction, so for ip 0x7C00 it starts at 0x7BFD and ends at
    // 0x7C00.
    vmcs_set(r.vmcs, GUEST_RIP, ip - 3);
    r.gprs.eax = 0x10;  // ET only
    exit_with(r, 28, 0, 3);  // MOV to CR0 from EAX
}

bool session::start(const char *build_dir)
{
    std::string dir = build_dir;
    if (load_driver((dir + "/zalt.sys").c_str(), "zalt", &driver_) != status_success)
        return false;
    if (open_device("\\\\.\\zalt", &handle_) != status_success)
        return false;
    std::ifstream f(dir + "/zalt.elf", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    zalt_load_desc load{bytes.data(), uint32_t(bytes.size())};
    return call(ZALTLOAD, &load, sizeof load) == 0 && call(ZALTINIT, nullptr, 0) == 0;
}

// Also works after a start that failed halfway: each step depends on what was opened. The core is
// unloaded while the handle still exists, and the driver goes last.
void session::stop()
{
    set_guest_execution(nullptr);
    if (handle_ != nullptr) {
        (void)call(ZALTUNLOAD, nullptr, 0);
        close_device(handle_);
        handle_ = nullptr;
    }
    if (driver_ != nullptr)
        (void)unload_driver(driver_);
    driver_ = nullptr;
}

int session::call(uint32_t code, void *in, uint32_t len)
{
    // The core's result comes back as the byte count; this nonzero start keeps an unwritten count
    // from reading as success.
    uint32_t bytes = 0xDEADBEEF;
    if (device_io_control(handle_, code, in, len, nullptr, 0, &bytes) != status_success)
        return -1000;
    return int(bytes);
}

bool session::create_guest(const exit_case *cases, size_t count, uint32_t final_reason)
{
    // At most 62 cases, leaving room for the entry after the last one. The array is kept by
    // pointer and must outlive the runs.
    if (count + 1 >= kMaxEntries)
        return false;
    g_script = script{};
    g_script.cases = cases;
    g_script.count = count;
    g_script.final_reason = final_reason;
    set_guest_execution(scripted);

    zalt_vmap chunk{nullptr};
    zalt_vmappings_desc vm{kGuestPages, &chunk};
    if (call(ZALTVMAPPINGS, &vm, sizeof vm) != 0 || chunk.vaddr == nullptr)
        return false;
    ram_ = static_cast<uint8_t *>(chunk.vaddr);
    return call(ZALTEXECUTE, nullptr, 0) == 0;
}

int session::run()
{
    return call(ZALTEXECUTE, nullptr, 0);
}

size_t session::entries() const
{
    return g_script.entries;
}

const snapshot &session::entry(size_t i) const
{
    // An index past the end gives the last slot; an entry not yet reached reads as zeros.
    return g_script.at[i < kMaxEntries ? i : kMaxEntries - 1];
}

// The run entry fixes the request page at guest frame n - 2.
ioreq *session::request_slot() const
{
    // Valid only after create_guest has set the RAM; with 8192 pages the offset is 0x1FFE000.
    auto *page = reinterpret_cast<shared_iopage *>(ram_ + (kGuestPages - 2) * 4096ul);
    return &page->vcpu_iodata[0].vp_ioreq;
}

}  // namespace scripted_guest
