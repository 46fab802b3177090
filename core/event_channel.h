// Event channels: the ports of a domain through which the core marks events
// pending in the domain's shared page. Only the core itself uses them here
// (one port per HVM virtual CPU for I/O requests, and the domain-death
// signal to the control domain).
#pragma once

#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr unsigned int EVTCHNS_PER_BUCKET = 128;
constexpr unsigned int NR_EVTCHN_BUCKETS = 8;
constexpr unsigned int MAX_EVTCHNS = EVTCHNS_PER_BUCKET * NR_EVTCHN_BUCKETS;
constexpr unsigned int NR_VIRQS = 24;

enum : u8 {
    ECS_FREE = 0,
    ECS_RESERVED = 1,
    ECS_UNBOUND = 2,
    ECS_INTERDOMAIN = 3,
    ECS_PIRQ = 4,
    ECS_VIRQ = 5,
    ECS_IPI = 6,
};

struct evtchn {
    u8 state;
    u8 consumer_is_vyr;
    u16 notify_vcpu_id;
    union {
        struct {
            u16 remote_domid;
        } unbound;
        struct {
            u16 remote_port;
            domain *remote_dom;
        } interdomain;
        u16 pirq;
        u16 virq;
    } u;
};
static_assert(sizeof(evtchn) == 12);

bool port_is_valid(const domain *d, unsigned int port);
evtchn *evtchn_from_port(domain *d, unsigned int port);

// Set-up and teardown with the domain.
[[nodiscard]] int evtchn_init(domain *d);
void evtchn_destroy(domain *d);

// Ports the core itself consumes.
[[nodiscard]] int alloc_unbound_vyr_event_channel(vcpu *v, u16 remote_domid);
void free_vyr_event_channel(vcpu *v, int port);
void notify_via_vyr_event_channel(domain *d, int port);

// Delivery: 1 if the port was already pending, else 0.
int evtchn_set_pending(vcpu *v, unsigned int port);
void send_guest_global_virq(domain *d, unsigned int virq);
void send_guest_vcpu_virq(vcpu *v, unsigned int virq);
int send_guest_pirq(domain *d, unsigned int pirq);

// Closes a port: 0, or -22 for an invalid, core-owned, free or reserved one.
[[nodiscard]] long __evtchn_close(domain *d, int port);

}  // namespace vyr
