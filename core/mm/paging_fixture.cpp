/*
 * Boots the core once on a fake host and builds HVM guests whose RAM is ordinary host memory. A
 * guest takes fresh machine frames above the heap, enters them in the core's frame tables, enables
 * shadow paging and only then fills its map. Tests change its control registers through set_paging
 * and load_cr3, and kill() or the destructor tears it down.
 */
#include "core/mm/paging_fixture.h"

#include <cstdlib>

#include "core/arch/current.h"
#include "core/hvm/vmx_ops.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_processor.h"

extern "C" void __start_vyr(unsigned long);

namespace paging_test {

namespace {

constexpr uint32_t kHeapPages = 4096;
constexpr uint32_t kMaxPage = 16384;

// Frames are handed out upwards and not reused, so all guests of one program share the 12288
// frames between the heap and kMaxPage.
unsigned long g_next_mfn = kHeapPages;
vyr::domid_t g_next_domid = 1;

}  // namespace

std::string &printed()
{
    return fake_host::printed();
}

void boot()
{
    static bool booted;
    if (!booted) {
        fake_host::reset();
        fake_processor::reset();
        fake_host::make_heap(kHeapPages, kMaxPage);
        fake_cpus::install(0b11);
        fake_cpus::set_host_cpu(0);
        fake_cpus::deliver_kicks(true);
        fake_cpus::set_hostime_step(10000, 2400000);
        __start_vyr(0);
        fake_cpus::set_hostime_step(0, 0);
        fake_cpus::deliver_kicks(false);
        booted = true;
    }
    // Done on every call, not just the first, so a test starts as the control domain and sees none
    // of the previous test's output.
    as_control();
    printed().clear();
    // For a look at what the core printed before a stop.
    fake_host::echo_to_stderr(std::getenv("PAGING_TEST_ECHO") != nullptr);
}

void as_control()
{
    vyr::set_current(vyr::dom0->vcpu[0]);
}

guest::guest(unsigned int n, bool map_ram) : nr_pages(n)
{
    using namespace vyr;
    as_control();
    d = domain_create(g_next_domid++, DOMCRF_hvm, 0);
    if (!d)
        abort();
    v = alloc_vcpu(d, 0, 1);
    if (!v)
        abort();
    ram = static_cast<uint8_t *>(std::aligned_alloc(4096, size_t(n) * 4096));
    std::memset(ram, 0, size_t(n) * 4096);
    first_mfn = g_next_mfn;
    g_next_mfn += n;
    if (g_next_mfn > kMaxPage)
        abort();
    for (unsigned int i = 0; i < n; i++) {
        unsigned long m = first_mfn + i;
        page_info *pg = mfn_to_page(m);
        std::memset(pg, 0, sizeof(*pg));
        page_set_owner(pg, d);
        pg->count_info = PGC_allocated | 1;
        list_add_tail(&pg->list, &d->page_list);
        d->tot_pages++;
        // Lets the core reach machine frame m at the host memory behind guest page i.
        vmap_table[m].vaddr = page(i);
        // The zero left by a cleared table would claim that the frame is already mapped at guest
        // frame 0.
        set_gpfn_from_mfn(m, INVALID_M2P_ENTRY);
    }
    // Comes before the map is filled, because lookups in a domain without PG_translate bypass the
    // p2m.
    if (paging_enable(d, PG_refcounts | PG_translate | PG_external) != 0)
        abort();
    if (map_ram)
        for (unsigned int i = 0; i < n; i++)
            if (guest_physmap_add_page(d, i, first_mfn + i, 0) != 0)
                abort();
    set_paging(X86_CR0_PE, 0);
}

guest::~guest()
{
    // A test may have called kill() already, and the teardown must not run twice. The RAM is freed
    // last, while nothing uses the frames any more.
    if (!d->is_dying)
        kill();
    std::free(ram);
}

void guest::set_paging(unsigned long cr0, unsigned long cr4, unsigned long cr3)
{
    auto &h = v->arch.hvm_vcpu;
    h.guest_cr[0] = cr0;
    h.guest_cr[4] = cr4;
    h.guest_cr[3] = cr3;
    // With paging off CR3 names no table. Otherwise its guest frame is turned into a machine
    // frame: 0x3000 gives first_mfn + 3, which holds while RAM is mapped one to one.
    if (cr0 & vyr::X86_CR0_PG)
        v->arch.guest_table = mfn(cr3 >> 12);
    vyr::paging_update_paging_modes(v);
}

void guest::load_cr3(unsigned long cr3)
{
    v->arch.hvm_vcpu.guest_cr[3] = cr3;
    v->arch.guest_table = mfn(cr3 >> 12);
    vyr::paging_update_cr3(v);
}

void guest::as_guest() const
{
    vyr::set_current(v);
}

void guest::kill()
{
    as_control();
    // Marks the domain before the teardown starts, and tells the destructor that it has been done.
    d->is_dying = vyr::DOMDYING_dying;
    vyr::paging_teardown(d);
    vyr::paging_final_teardown(d);
}

}  // namespace paging_test
