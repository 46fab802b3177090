// domctl through the control entry: records checked field by field, domain
// creation with its id choice, the virtual-CPU count and CPUID overrides.
#include <sys/mman.h>
#include <cstring>

#include "core/control_fixture.h"
#include "core/domctl.h"

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;

namespace {

// Drives do_domctl with records built in caller memory and checks both the error it returns and
// the state left in the domain and virtual-CPU records. The helpers fill a zeroed record, send it
// through the control entry and, for creation, look the new domain up by id. Domains are never
// removed, so tests that name explicit ids each use their own. The last test switches the current
// virtual CPU and calls do_domctl directly, to meet the checks on an unprivileged caller.
class Domctl : public control_test::Control {
protected:
    vyr_domctl_t *record(u32 cmd, u16 dom, u32 version = VYR_DOMCTL_INTERFACE_VERSION)
    {
        auto *r = static_cast<vyr_domctl_t *>(caller_alloc(sizeof(vyr_domctl_t)));
        std::memset(r, 0, sizeof(*r));
        r->cmd = cmd;
        r->interface_version = version;
        r->domain = dom;
        return r;
    }
    // A new domain with a free explicit id.
    domain *create(u16 id, u32 flags = 0)
    {
        vyr_domctl_t *r = record(VYR_DOMCTL_createdomain, id);
        r->u.createdomain.flags = flags;
        // ASSERT_EQ needs a function that returns void, so a failure is only recorded here and the
        // lookup still runs.
        EXPECT_EQ(control_test::domctl(r), 0);
        return rcu_lock_domain_by_id(id);
    }
    long set_cpuid(u16 dom, u32 leaf, u32 subleaf, u32 eax)
    {
        vyr_domctl_t *r = record(VYR_DOMCTL_set_cpuid, dom);
        // Four consecutive values let a test tell the registers apart: 900 must come back as eax
        // 900 and edx 903.
        r->u.cpuid = {{leaf, subleaf}, eax, eax + 1, eax + 2, eax + 3};
        return control_test::domctl(r);
    }
};

TEST_F(Domctl, InvalidRecordsAndTheirResults)
{
    struct {
        const char *what;
        u32 cmd, version;
        u16 dom;
        u32 flags;
        long rc;
    } cases[] = {
        {"old interface version", VYR_DOMCTL_createdomain, 4, 0, 0, -13},
        {"newer interface version", VYR_DOMCTL_set_cpuid, 6, 0, 0, -13},
        {"unknown command", 99, 5, 0, 0, -38},
        {"pause is not built", 5, 5, 0, 0, -38},
        {"create with unknown flag", VYR_DOMCTL_createdomain, 5, 0, 4, -22},
        {"create the highest explicit id", VYR_DOMCTL_createdomain, 5, 0x7FEF, 0, 0},
        {"create it again", VYR_DOMCTL_createdomain, 5, 0x7FEF, 0, -22},
        {"max vcpus of no domain", VYR_DOMCTL_max_vcpus, 5, 77, 0, -3},
        {"cpuid of no domain", VYR_DOMCTL_set_cpuid, 5, 77, 0, -3},
        {"destroy no domain", VYR_DOMCTL_destroydomain, 5, 77, 0, -3},
        {"destroy is refused", VYR_DOMCTL_destroydomain, 5, 0x7FEF, 0, -38},
    };
    // The rows run in order and build on each other: creating 0x7FEF again and the refused destroy
    // both need the row that first created it.
    for (const auto &c : cases) {
        vyr_domctl_t *r = record(c.cmd, c.dom, c.version);
        r->u.createdomain.flags = c.flags;
        EXPECT_EQ(control_test::domctl(r), c.rc) << c.what;
    }
    EXPECT_NE(rcu_lock_domain_by_id(0x7FEF), nullptr);  // the refused destroy left it
    EXPECT_EQ(rcu_lock_domain_by_id(0x7FEF)->is_dying, DOMDYING_alive);
}

TEST_F(Domctl, RecordsOutsideTheCallerAreEfault)
{
    // The whole record is copied before any field is looked at, so one that cannot be read in full
    // fails whatever it holds.
    vyr_domctl_t *r = static_cast<vyr_domctl_t *>(caller_alloc_at_guard(100));
    EXPECT_EQ(control_test::domctl(r), -14);
    EXPECT_EQ(control_test::domctl(reinterpret_cast<vyr_domctl_t *>(0xF5800000u - 100)), -14);
}

TEST_F(Domctl, CreateWithIdZeroTakesTheNextFreeIdAndWritesItBack)
{
    vyr_domctl_t *r = record(VYR_DOMCTL_createdomain, 0);
    r->u.createdomain.flags = VYR_DOMCTL_CDF_hvm_guest;
    r->u.createdomain.ssidref = 7;
    for (int i = 0; i < 16; i++)
        r->u.createdomain.handle[i] = static_cast<u8>(0xA0 + i);
    ASSERT_EQ(control_test::domctl(r), 0);
    domid_t first = r->domain;
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 0x7FF0);
    domain *d = rcu_lock_domain_by_id(first);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->is_hvm);
    EXPECT_EQ(d->handle[15], 0xAF);
    EXPECT_EQ(r->u.createdomain.ssidref, 7u);  // the rest of the record comes back as sent

    // An id of 0x7FF0 and above also asks for a free one: the one after it.
    vyr_domctl_t *r2 = record(VYR_DOMCTL_createdomain, 0x7FF5);
    ASSERT_EQ(control_test::domctl(r2), 0);
    // The first creation moved the rover to its id, so this search starts just after it.
    EXPECT_GT(r2->domain, first);
    EXPECT_NE(rcu_lock_domain_by_id(r2->domain), nullptr);
}

TEST_F(Domctl, ACreatedDomainStaysWhenTheRecordCannotBeWrittenBack)
{
    // A record in a page the caller may only read.
    void *page = mmap(reinterpret_cast<void *>(0x31000000), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *r = static_cast<vyr_domctl_t *>(page);
    r->cmd = VYR_DOMCTL_createdomain;
    r->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    r->domain = 0x7000;
    // The record is filled while the page is writable. It can still be read afterwards, so
    // creation goes through and only the copy back fails.
    mprotect(page, 4096, PROT_READ);
    EXPECT_EQ(control_test::domctl(r), -14);
    EXPECT_NE(rcu_lock_domain_by_id(0x7000), nullptr);
    munmap(page, 4096);
}

TEST_F(Domctl, MaxVcpusGrowsButNeverShrinks)
{
    domain *d = create(0x6000);
    ASSERT_NE(d, nullptr);
    // The count of 1 used here is within range, so the refusal comes from the own-domain check and
    // not from the limit.
    vyr_domctl_t *r = record(VYR_DOMCTL_max_vcpus, 0);
    r->u.max_vcpus.max = 1;
    EXPECT_EQ(control_test::domctl(r), -22);  // the caller's own domain

    r = record(VYR_DOMCTL_max_vcpus, 0x6000);
    r->u.max_vcpus.max = 33;
    EXPECT_EQ(control_test::domctl(r), -22);

    r->u.max_vcpus.max = 2;
    ASSERT_EQ(control_test::domctl(r), 0);
    ASSERT_NE(d->vcpu[0], nullptr);
    ASSERT_NE(d->vcpu[1], nullptr);
    EXPECT_EQ(d->vcpu[2], nullptr);
    // Virtual CPU 0 goes away from the boot CPU; the next follows it.
    EXPECT_EQ(d->vcpu[0]->processor, 1);
    // With two CPUs online the next one is (1 + 1) % 2 = 0.
    EXPECT_EQ(d->vcpu[1]->processor, 0);
    EXPECT_EQ(atomic_read(&d->pause_count), 1);  // paused once by creation, unpaused again

    r->u.max_vcpus.max = 2;
    EXPECT_EQ(control_test::domctl(r), 0);  // same count: nothing to add
    r->u.max_vcpus.max = 1;
    EXPECT_EQ(control_test::domctl(r), -22);  // cannot be reduced
    // The shrink is refused after the domain was paused, so this shows that the failing path
    // unpauses it too.
    EXPECT_EQ(atomic_read(&d->pause_count), 1);
    // At the limit there is no slot vcpu[32] to look at, so the shrink check is skipped and slots
    // 2 to 31 are filled.
    r->u.max_vcpus.max = 32;
    EXPECT_EQ(control_test::domctl(r), 0);
    EXPECT_NE(d->vcpu[31], nullptr);
    r->u.max_vcpus.max = 32;
    EXPECT_EQ(control_test::domctl(r), 0);
}

TEST_F(Domctl, CpuidOverridesFillFortyEntriesAndOverwriteInPlace)
{
    domain *d = create(0x6100, VYR_DOMCTL_CDF_hvm_guest);
    ASSERT_NE(d, nullptr);
    u32 a, b, c, e;
    domain_cpuid(d, 1, 0, &a, &b, &c, &e);
    EXPECT_EQ(a | b | c | e, 0u);  // nothing set: zeros

    // Leaves 0 to 39 take one entry each and fill the table.
    for (u32 leaf = 0; leaf < 40; leaf++)
        ASSERT_EQ(set_cpuid(0x6100, leaf, 0, 100 + leaf), 0);
    EXPECT_EQ(set_cpuid(0x6100, 40, 0, 1), -2);  // the forty-first leaf

    // A full table still accepts this because the existing entry is reused: eax goes from 107 to
    // 900.
    EXPECT_EQ(set_cpuid(0x6100, 7, 0, 900), 0);  // same leaf and sub-leaf: in place
    domain_cpuid(d, 7, 0, &a, &b, &c, &e);
    EXPECT_EQ(a, 900u);
    EXPECT_EQ(e, 903u);
    domain_cpuid(d, 7, 1, &a, &b, &c, &e);
    EXPECT_EQ(a, 0u);  // another sub-leaf was never set

    // The record is not written back.
    vyr_domctl_t *r = record(VYR_DOMCTL_set_cpuid, 0x6100);
    r->u.cpuid = {{3, 0}, 1, 2, 3, 4};
    r->reserved[0] = 0x55;
    ASSERT_EQ(control_test::domctl(r), 0);
    EXPECT_EQ(r->reserved[0], 0x55);
}

TEST_F(Domctl, AnUnusedSubleafMatchesAndIsReplacedByAnyLaterOne)
{
    domain *d = create(0x6200);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(set_cpuid(0x6200, 4, VYR_CPUID_INPUT_UNUSED, 10), 0);
    u32 a, b, c, e;
    domain_cpuid(d, 4, 3, &a, &b, &c, &e);
    EXPECT_EQ(a, 10u);  // any sub-leaf
    // The unused marker also matches on storing, so no second entry is added beside it.
    ASSERT_EQ(set_cpuid(0x6200, 4, 2, 20), 0);
    domain_cpuid(d, 4, 3, &a, &b, &c, &e);
    EXPECT_EQ(a, 0u);  // the entry now names sub-leaf 2 only
    domain_cpuid(d, 4, 2, &a, &b, &c, &e);
    EXPECT_EQ(a, 20u);
}

TEST_F(Domctl, AnUnprivilegedCallerMayOnlyPauseWhatItControls)
{
    domain *caller = domain_create(0x6300, 0, 0);
    ASSERT_NE(caller, nullptr);
    vcpu *v = alloc_vcpu(caller, 0, 0);
    ASSERT_NE(v, nullptr);
    domain *controlled = create(0x6301);
    // The target link lets pausedomain and setdebugging through for this one domain; other
    // commands still need privilege.
    caller->target = controlled;

    struct {
        u32 cmd;
        u16 dom;
        long rc;
    } cases[] = {
        {VYR_DOMCTL_createdomain, 0, -1},
        {VYR_DOMCTL_set_cpuid, 0x6301, -1},
        {VYR_DOMCTL_max_vcpus, 0x6301, -1},
        {5, 0x6301, -38},  // permitted, then not built
        {5, 0, -1},
        {5, 0x7777, -1},   // no such domain
    };
    vcpu *prev = current;
    zalt_context_switch(prev, v);
    // Only EXPECT is used until the switch back, since a failed ASSERT would leave the test with v
    // still current.
    for (const auto &c : cases) {
        vyr_domctl_t *r = record(c.cmd, c.dom);
        EXPECT_EQ(do_domctl(r), c.rc) << c.cmd << " " << c.dom;
    }
    vyr_domctl_t *old = record(5, 0x6301, 4);
    EXPECT_EQ(do_domctl(old), -13);  // permission first, then the version
    zalt_context_switch(v, prev);
}

}  // namespace
