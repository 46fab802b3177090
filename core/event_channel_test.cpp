// Event-channel ports: the reserved port, buckets on demand, the limit,
// core-owned ports and delivery into the shared page.

#include "core/control_fixture.h"
#include "core/event_channel.h"
#include "core/grant_table.h"
#include "core/bitops.h"
#include "core/console.h"

using namespace vyr;

namespace {

// Drives the event-channel code on domains made by domain_create and checks return codes, port
// records and shared-page bits directly. The port tests each make their own domain through fresh,
// with one virtual CPU, so they start alike: port 0 reserved, the rest free. Error numbers are
// written out: -22 is a refusal, -28 a full table. The last test only checks the result and log
// line of grant_table_create.
class EventChannel : public control_test::Control {
protected:
    domain *fresh(domid_t id)
    {
        domain *d = domain_create(id, 0, 0);
        EXPECT_NE(d, nullptr);
        EXPECT_NE(alloc_vcpu(d, 0, 0), nullptr);
        return d;
    }
};

TEST_F(EventChannel, PortZeroIsReservedAndBucketsComeOnDemand)
{
    domain *d = fresh(0x5000);
    EXPECT_EQ(evtchn_from_port(d, 0)->state, ECS_RESERVED);
    vcpu *v = d->vcpu[0];
    // Port 0 is taken, so the search from the bottom gives 1.
    EXPECT_EQ(alloc_unbound_vyr_event_channel(v, 0), 1);
    EXPECT_EQ(d->evtchn[1], nullptr);
    for (int port = 2; port < 128; port++)
        ASSERT_EQ(alloc_unbound_vyr_event_channel(v, 0), port);
    EXPECT_EQ(alloc_unbound_vyr_event_channel(v, 0), 128);  // the 129th port
    EXPECT_NE(d->evtchn[1], nullptr);
    for (int port = 129; port < 1024; port++)
        ASSERT_EQ(alloc_unbound_vyr_event_channel(v, 0), port);
    // Ports 0 to 1023 are now in use and there is no room for a ninth bucket.
    EXPECT_EQ(alloc_unbound_vyr_event_channel(v, 0), -28);

    evtchn *chn = evtchn_from_port(d, 77);
    EXPECT_EQ(chn->state, ECS_UNBOUND);
    EXPECT_EQ(chn->consumer_is_vyr, 1);

    // A freed port is the next one handed out.
    free_vyr_event_channel(v, 77);
    EXPECT_EQ(chn->state, ECS_FREE);
    // The search starts from 0 again and finds 77, the only free port; the new remote id shows
    // that the record was rewritten.
    EXPECT_EQ(alloc_unbound_vyr_event_channel(v, 3), 77);
    EXPECT_EQ(chn->u.unbound.remote_domid, 3);
}

TEST_F(EventChannel, ClosingRefusesCoreOwnedReservedAndInvalidPorts)
{
    domain *d = fresh(0x5001);
    int port = alloc_unbound_vyr_event_channel(d->vcpu[0], 0);
    EXPECT_EQ(__evtchn_close(d, 0), -22);
    EXPECT_EQ(__evtchn_close(d, port), -22);
    EXPECT_EQ(__evtchn_close(d, 5), -22);    // free
    EXPECT_EQ(__evtchn_close(d, 200), -22);  // no bucket
    EXPECT_EQ(__evtchn_close(d, -1), -22);
    // 5000 is beyond the 1024 ports, so it is refused before a bucket is looked up.
    EXPECT_EQ(__evtchn_close(d, 5000), -22);
}

TEST_F(EventChannel, FreeingOnADyingDomainDoesNothing)
{
    domain *d = fresh(0x5002);
    int port = alloc_unbound_vyr_event_channel(d->vcpu[0], 0);
    d->is_dying = DOMDYING_dying;
    free_vyr_event_channel(d->vcpu[0], port);
    // The early return leaves the port as it was allocated.
    EXPECT_EQ(evtchn_from_port(d, port)->state, ECS_UNBOUND);
    EXPECT_EQ(alloc_unbound_vyr_event_channel(d->vcpu[0], 0), -22);
    d->is_dying = DOMDYING_alive;
}

TEST_F(EventChannel, SetPendingMarksOnceAndLeavesMaskedPortsToTheGuest)
{
    domain *d = fresh(0x5003);
    vcpu *v = d->vcpu[0];
    int port = alloc_unbound_vyr_event_channel(v, 0);
    set_bit(port, d->shared_info->evtchn_mask);
    EXPECT_EQ(evtchn_set_pending(v, port), 0);
    EXPECT_TRUE(test_bit(port, d->shared_info->evtchn_pending));
    EXPECT_EQ(v->vcpu_info->evtchn_pending_sel, 0u);  // masked: no selector
    // The pending bit is still set, so the call returns before it looks at the mask.
    EXPECT_EQ(evtchn_set_pending(v, port), 1);
    EXPECT_EQ(v->vcpu_info->evtchn_pending_sel, 0u);

    // Closing clears the pending bit.
    free_vyr_event_channel(v, port);
    EXPECT_FALSE(test_bit(port, d->shared_info->evtchn_pending));
}

TEST_F(EventChannel, AGlobalVirqWithoutABoundPortDeliversNothing)
{
    domain *d = fresh(0x5004);
    // 3 counts as global, so the assertion holds; its map entry is 0, so nothing is sent. The null
    // domain returns before the lookup.
    send_guest_global_virq(d, 3);
    send_guest_global_virq(nullptr, 3);
    for (unsigned long w : d->shared_info->evtchn_pending)
        EXPECT_EQ(w, 0u);
}

TEST_F(EventChannel, GrantTablesAreCreatedAsNothing)
{
    zalt_printk_enabled = 1;  // a start-up diagnostic
    EXPECT_EQ(grant_table_create(dom0), 0);
    zalt_printk_enabled = 0;
    EXPECT_NE(printed().find("WARN grant_table_create "), std::string::npos);
}

}  // namespace
