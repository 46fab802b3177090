#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <cstring>

#include "core/control_fixture.h"
#include "core/arch/usercopy.h"
#include "core/page_alloc.h"
#include "core/pending_ops.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_processor.h"

extern "C" void __start_vyr(unsigned long);

// The exception table of this program: the core's copies are in it.
extern "C" const uint32_t __start___ex_table[], __stop___ex_table[];

namespace control_test {

namespace {

constexpr size_t kCallerBytes = 1 << 20;

// Resumes a faulting copy at its fix-up, as the host's exception handling
// does for the loaded image.
void on_segv(int, siginfo_t *, void *context)
{
    auto *u = static_cast<ucontext_t *>(context);
    auto eip = static_cast<uint32_t>(u->uc_mcontext.gregs[REG_EIP]);
    for (const uint32_t *e = __start___ex_table; e < __stop___ex_table; e += 2) {
        if (e[0] == eip) {
            u->uc_mcontext.gregs[REG_EIP] = static_cast<greg_t>(e[1]);
            return;
        }
    }
    signal(SIGSEGV, SIG_DFL);  // not a copy: fault for real
}

size_t g_used;

}  // namespace

caller_memory &caller()
{
    static caller_memory m = [] {
        // Low in the address space, well below the copy limit.
        void *p = mmap(reinterpret_cast<void *>(0x30000000), kCallerBytes + 4096,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        auto *base = static_cast<uint8_t *>(p);
        mprotect(base + kCallerBytes, 4096, PROT_NONE);
        return caller_memory{base, kCallerBytes, base + kCallerBytes};
    }();
    return m;
}

void caller_reset()
{
    std::memset(caller().base, 0, caller().size);
    g_used = 0;
}

void *caller_alloc(size_t n)
{
    void *p = caller().base + g_used;
    g_used = (g_used + n + 15) & ~size_t(15);
    return p;
}

void *caller_alloc_at_guard(size_t n)
{
    return caller().guard - n;
}

std::map<std::pair<const vyr::domain *, unsigned long>, p2m_entry> &p2m()
{
    static std::map<std::pair<const vyr::domain *, unsigned long>, p2m_entry> m;
    return m;
}

void boot()
{
    static bool booted;
    if (!booted) {
        struct sigaction sa {};
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGSEGV, &sa, nullptr);
        if (reinterpret_cast<uintptr_t>(caller().guard) >= vyr::USER_COPY_LIMIT)
            abort();

        fake_host::reset();
        fake_processor::reset();
        fake_host::make_heap(2048, 4096);
        fake_cpus::install(0b11);
        fake_cpus::set_host_cpu(0);
        fake_cpus::deliver_kicks(true);
        fake_cpus::set_hostime_step(10000, 2400000);
        __start_vyr(0);
        fake_cpus::set_hostime_step(0, 0);
        fake_cpus::deliver_kicks(false);
        booted = true;
    }
    fake_host::printed().clear();
    fake_cpus::clear_records();
    caller_reset();
    p2m().clear();
}

long domctl(vyr_domctl_t *rec)
{
    zalt_domctl_desc desc{rec};
    return zalt_do_domctl(&desc);
}

long memop(uint32_t cmd, void *arg)
{
    zalt_memop_desc desc{cmd, arg};
    return zalt_do_memop(&desc);
}

long hypercall(uint64_t op, uint32_t a0, uint32_t a1)
{
    zalt_hypercall_desc desc{op, {a0, a1, 0, 0, 0}};
    return zalt_do_hypercall(&desc);
}

void make_translated(vyr::domain *d)
{
    d->arch.paging.mode |= vyr::PG_translate | vyr::PG_external;
}

}  // namespace control_test

// The paging layer's map, as a table the tests can read.
namespace vyr {

using control_test::p2m;

mfn_t gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t)
{
    auto it = p2m().find({d, gfn});
    if (it == p2m().end()) {
        *t = p2m_mmio_dm;
        return INVALID_MFN;
    }
    *t = static_cast<p2m_type_t>(it->second.type);
    return _mfn(it->second.mfn);
}

// HVM guests of these tests need no paging state of their own.
int paging_domain_init(domain *)
{
    return 0;
}

int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int)
{
    p2m()[{d, gfn}] = {mfn, p2m_ram_rw};
    set_gpfn_from_mfn(mfn, static_cast<u32>(gfn));
    return 0;
}

void guest_physmap_remove_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int)
{
    auto it = p2m().find({d, gfn});
    if (it == p2m().end() || it->second.mfn != mfn)
        return;
    p2m().erase(it);
    set_gpfn_from_mfn(mfn, INVALID_M2P_ENTRY);
}

// The guest's local APIC page, where no local APIC is linked (weak: the
// local APIC's own tests link the real one), and guest-memory copies of the
// HVM layer: a page of the vyr heap per virtual CPU, and guest memory that
// is the caller's memory.
__attribute__((weak)) page_info *vlapic_regs_page(vcpu *v)
{
    static void *pages[MAX_VIRT_CPUS];
    unsigned int id = static_cast<unsigned int>(v->vcpu_id);
    if (pages[id] == nullptr) {
        pages[id] = alloc_vyrheap_page();
        share_vyr_page_with_guest(heap_index_to_page(va_to_heap_index(
                                      reinterpret_cast<unsigned long>(pages[id]))),
                                  v->domain, 0);
    }
    return heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(pages[id])));
}

unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len)
{
    return copy_to_user(to, from, len);
}

unsigned long copy_from_user_hvm(void *to, const void *from, unsigned int len)
{
    return copy_from_user(to, from, len);
}

}  // namespace vyr
