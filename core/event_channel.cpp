// Event-channel ports of a domain: buckets allocated on demand, core-owned
// unbound ports, closing, and delivery into the shared page.
#include "core/event_channel.h"

#include "core/arch/irq.h"
#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/lib.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Keeps a domain's ports in up to eight buckets of 128 records and turns events into bits of its
// shared page. A port is taken by finding a free record and setting its state under evtchn_lock;
// __evtchn_close undoes the binding and frees it. The senders look up a port and the virtual CPU
// to notify, then meet in evtchn_set_pending, which sets the bits and wakes pollers. Port 0 is
// reserved, so a zero in the virq and pirq maps means that nothing is bound.
constexpr int EINVAL = 22, ENOMEM = 12, ENOSPC = 28;

// Virtual interrupts that go to a domain's first virtual CPU.
bool virq_is_global(unsigned int virq)
{
    return virq < NR_VIRQS && virq != 0 && virq != 1 && virq != 7;
}

// Waits until nobody holds the lock.
void spin_barrier(spinlock_t *l)
{
    spin_lock(l);
    spin_unlock(l);
}

// With evtchn_lock held.
int get_free_port(domain *d)
{
    if (d->is_dying)
        return -EINVAL;
    unsigned int port = 0;
    // Finds the lowest free port. The walk ends at the first missing bucket, so port is then a
    // multiple of 128 and buckets fill without gaps.
    for (; port < MAX_EVTCHNS && d->evtchn[port / EVTCHNS_PER_BUCKET] != nullptr; port++)
        if (evtchn_from_port(d, port)->state == ECS_FREE)
            return static_cast<int>(port);
    if (port == MAX_EVTCHNS)
        return -ENOSPC;
    auto *bucket = xmalloc_array<evtchn>(EVTCHNS_PER_BUCKET);
    if (bucket == nullptr)
        return -ENOMEM;
    // ECS_FREE is 0, so zeroing makes the 128 new ports free.
    memset(bucket, 0, EVTCHNS_PER_BUCKET * sizeof(evtchn));
    d->evtchn[port / EVTCHNS_PER_BUCKET] = bucket;
    // The record is still ECS_FREE here; the caller must set its state before dropping the lock,
    // or the next search returns the same port.
    return static_cast<int>(port);
}

// A bit left set would make evtchn_set_pending return 1 on the port's next use without notifying
// the guest.
void clear_pending(domain *d, unsigned int port)
{
    if (d->shared_info != nullptr)
        clear_bit(port, d->shared_info->evtchn_pending);
}

}  // namespace

bool port_is_valid(const domain *d, unsigned int port)
{
    return port < MAX_EVTCHNS && d->evtchn[port / EVTCHNS_PER_BUCKET] != nullptr;
}

// Port 200 is entry 72 of bucket 1. Nothing is checked here, so the port's bucket must already
// exist.
evtchn *evtchn_from_port(domain *d, unsigned int port)
{
    return &d->evtchn[port / EVTCHNS_PER_BUCKET][port % EVTCHNS_PER_BUCKET];
}

int evtchn_init(domain *d)
{
    spin_lock_init(&d->evtchn_lock);
    spin_lock(&d->evtchn_lock);
    int port = get_free_port(d);
    if (port == 0)
        evtchn_from_port(d, 0)->state = ECS_RESERVED;
    spin_unlock(&d->evtchn_lock);
    return port == 0 ? 0 : -EINVAL;
}

long __evtchn_close(domain *d1, int port1)
{
    domain *d2 = nullptr;
    long rc = 0;

    spin_lock(&d1->evtchn_lock);
again:
    if (port1 < 0 || !port_is_valid(d1, static_cast<unsigned int>(port1))) {
        rc = -EINVAL;
        goto out;
    }
    {
        evtchn *chn1 = evtchn_from_port(d1, static_cast<unsigned int>(port1));
        if (chn1->consumer_is_vyr) {
            rc = -EINVAL;
            goto out;
        }
        switch (chn1->state) {
        case ECS_FREE:
        case ECS_RESERVED:
            rc = -EINVAL;
            goto out;
        case ECS_UNBOUND:
        case ECS_IPI:
            break;
        case ECS_PIRQ:
            pirq_guest_unbind(d1, chn1->u.pirq);
            d1->pirq_to_evtchn[chn1->u.pirq] = 0;
            break;
        case ECS_VIRQ:
            for_each_vcpu(d1, v) {
                if (v->virq_to_evtchn[chn1->u.virq] != port1)
                    continue;
                v->virq_to_evtchn[chn1->u.virq] = 0;
                // Senders read the map and deliver under virq_lock, so after this wait none still
                // uses the old port number when it is freed.
                spin_barrier(&v->virq_lock);
            }
            break;
        case ECS_INTERDOMAIN:
            if (d2 == nullptr) {
                d2 = chn1->u.interdomain.remote_dom;
                // The reference keeps d2 in existence while d1's lock is dropped below.
                atomic_inc(&d2->refcnt);
                // Both locks, in address order: retake ours, then look again.
                if (d1 < d2) {
                    spin_lock(&d2->evtchn_lock);
                } else if (d1 != d2) {
                    spin_unlock(&d1->evtchn_lock);
                    spin_lock(&d2->evtchn_lock);
                    spin_lock(&d1->evtchn_lock);
                    // The port may have been closed or rebound while unlocked, so its state is
                    // read afresh; d2 is now set and locked, so the next pass skips the locking.
                    goto again;
                }
            } else if (d2 != chn1->u.interdomain.remote_dom) {
                // Rebound to another domain while our lock was dropped.
                if (d1 != d2)
                    spin_unlock(&d2->evtchn_lock);
                if (atomic_dec_return(&d2->refcnt) == 0)
                    domain_destroy(d2);
                d2 = nullptr;
                goto again;
            }
            {
                evtchn *chn2 = evtchn_from_port(d2, chn1->u.interdomain.remote_port);
                BUG_ON(chn2->state != ECS_INTERDOMAIN);
                BUG_ON(chn2->u.interdomain.remote_dom != d1);
                // The peer's port stays allocated and goes back to waiting for d1's domain instead
                // of being freed with ours.
                chn2->state = ECS_UNBOUND;
                chn2->u.unbound.remote_domid = d1->domain_id;
            }
            break;
        default:
            BUG();
        }
        clear_pending(d1, static_cast<unsigned int>(port1));
        chn1->state = ECS_FREE;
        chn1->notify_vcpu_id = 0;
    }

out:
    if (d2 != nullptr) {
        if (d1 != d2)
            spin_unlock(&d2->evtchn_lock);
        if (atomic_dec_return(&d2->refcnt) == 0)
            domain_destroy(d2);
    }
    spin_unlock(&d1->evtchn_lock);
    return rc;
}

void evtchn_destroy(domain *d)
{
    BUG_ON(!d->is_dying);
    // is_dying is already set: once the current holder of the lock leaves, later searches for a
    // port see it and refuse.
    spin_barrier(&d->evtchn_lock);

    for (unsigned int port = 0; port_is_valid(d, port); port++) {
        // With the mark left set, the close would refuse the port with -22.
        evtchn_from_port(d, port)->consumer_is_vyr = 0;
        (void)__evtchn_close(d, static_cast<int>(port));
    }

    spin_lock(&d->evtchn_lock);
    for (auto &bucket : d->evtchn) {
        xfree(bucket);
        bucket = nullptr;
    }
    spin_unlock(&d->evtchn_lock);
}

int alloc_unbound_vyr_event_channel(vcpu *v, u16 remote_domid)
{
    domain *d = v->domain;
    spin_lock(&d->evtchn_lock);
    int port = get_free_port(d);
    if (port >= 0) {
        evtchn *chn = evtchn_from_port(d, static_cast<unsigned int>(port));
        chn->state = ECS_UNBOUND;
        chn->consumer_is_vyr = 1;
        chn->notify_vcpu_id = static_cast<u16>(v->vcpu_id);
        chn->u.unbound.remote_domid = remote_domid;
    }
    spin_unlock(&d->evtchn_lock);
    return port;
}

void free_vyr_event_channel(vcpu *v, int port)
{
    domain *d = v->domain;
    spin_lock(&d->evtchn_lock);
    // evtchn_destroy closes the ports of a dying domain, core-owned ones too.
    if (d->is_dying) {
        spin_unlock(&d->evtchn_lock);
        return;
    }
    BUG_ON(port < 0 || !port_is_valid(d, static_cast<unsigned int>(port)));
    evtchn *chn = evtchn_from_port(d, static_cast<unsigned int>(port));
    BUG_ON(!chn->consumer_is_vyr);
    chn->consumer_is_vyr = 0;
    spin_unlock(&d->evtchn_lock);
    (void)__evtchn_close(d, port);
}

void notify_via_vyr_event_channel(domain *d, int port)
{
    spin_lock(&d->evtchn_lock);
    ASSERT(port >= 0 && port_is_valid(d, static_cast<unsigned int>(port)));
    evtchn *chn = evtchn_from_port(d, static_cast<unsigned int>(port));
    ASSERT(chn->consumer_is_vyr);
    // An unbound port has no peer, so nothing is sent. Otherwise the event is set on the peer's
    // port, for the virtual CPU that port names.
    if (chn->state == ECS_INTERDOMAIN) {
        domain *rd = chn->u.interdomain.remote_dom;
        unsigned int rport = chn->u.interdomain.remote_port;
        evtchn *rchn = evtchn_from_port(rd, rport);
        (void)evtchn_set_pending(rd->vcpu[rchn->notify_vcpu_id], rport);
    }
    spin_unlock(&d->evtchn_lock);
}

int evtchn_set_pending(vcpu *v, unsigned int port)
{
    domain *d = v->domain;
    shared_info *s = d->shared_info;

    if (test_and_set_bit(port, s->evtchn_pending))
        return 1;

    // One selector bit stands for 32 ports: port 77 sets bit 2. The virtual CPU is told only when
    // that bit was clear; a masked port gets just its pending bit.
    if (!test_bit(port, s->evtchn_mask) &&
        !test_and_set_bit(port / 32, reinterpret_cast<volatile unsigned long *>(
                                         &v->vcpu_info->evtchn_pending_sel)))
        vcpu_mark_events_pending(v);

    if (d->is_polling) {
        // Cleared before the scan, so a flag set again during it survives for the next event.
        // Masked ports wake pollers too.
        d->is_polling = false;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        for_each_vcpu(d, w) {
            if (!w->is_polling)
                continue;
            w->is_polling = false;
            vcpu_unblock(w);
        }
    }
    return 0;
}

void send_guest_global_virq(domain *d, unsigned int virq)
{
    ASSERT(virq_is_global(virq));
    if (d == nullptr || d->vcpu[0] == nullptr)
        return;
    vcpu *v = d->vcpu[0];
    unsigned long flags;
    spin_lock_irqsave(&v->virq_lock, flags);
    // The map of virtual CPU 0 gives the port, but the port's own notify_vcpu_id picks the
    // receiver.
    unsigned int port = v->virq_to_evtchn[virq];
    if (port != 0) {
        evtchn *chn = evtchn_from_port(d, port);
        (void)evtchn_set_pending(d->vcpu[chn->notify_vcpu_id], port);
    }
    spin_unlock_irqrestore(&v->virq_lock, flags);
}

void send_guest_vcpu_virq(vcpu *v, unsigned int virq)
{
    ASSERT(!virq_is_global(virq));
    unsigned long flags;
    spin_lock_irqsave(&v->virq_lock, flags);
    unsigned int port = v->virq_to_evtchn[virq];
    // Goes to v itself, whatever the port's notify_vcpu_id says.
    if (port != 0)
        (void)evtchn_set_pending(v, port);
    spin_unlock_irqrestore(&v->virq_lock, flags);
}

int send_guest_pirq(domain *d, unsigned int pirq)
{
    unsigned int port = d->pirq_to_evtchn[pirq];
    // The pirq must be bound before this call; 0 would be the reserved port.
    ASSERT(port != 0);
    evtchn *chn = evtchn_from_port(d, port);
    return evtchn_set_pending(d->vcpu[chn->notify_vcpu_id], port);
}

}  // namespace vyr
