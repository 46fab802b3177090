/*
 * Groups network clients into numbered VLANs, where a packet from one client is passed to the
 * others on the same VLAN. VLANs hang off first_vlan and are created when first looked up; clients
 * are then linked to them. Delivery is a direct call of each receiver's fd_read.
 */
#include "dm/net.h"

#include "dm/cutils.h"
#include "dm/neighbour_services.h"

VLANState *first_vlan;

VLANState *gorf_find_vlan(int id)
{
    // link addresses the pointer to fill, so a new VLAN joins at the tail and an empty list needs
    // no separate case.
    VLANState **link = &first_vlan;
    for (; *link; link = &(*link)->next)
        if ((*link)->id == id)
            return *link;
    VLANState *vlan = static_cast<VLANState *>(gorf_mallocz(sizeof *vlan));
    if (!vlan)
        return nullptr;
    vlan->id = id;
    *link = vlan;
    return vlan;
}

VLANClientState *gorf_new_vlan_client(VLANState *vlan, IOReadHandler *fd_read,
                                      IOCanRWHandler *fd_can_read, void *opaque)
{
    VLANClientState *vc = static_cast<VLANClientState *>(gorf_mallocz(sizeof *vc));
    if (!vc)
        return nullptr;
    vc->fd_read = fd_read;
    vc->fd_can_read = fd_can_read;
    vc->opaque = opaque;
    vc->vlan = vlan;
    VLANClientState **link = &vlan->first_client;
    while (*link)
        link = &(*link)->next;
    *link = vc;
    return vc;
}

void gorf_send_packet(VLANClientState *vc1, const uint8_t *buf, int size)
{
    for (VLANClientState *vc = vc1->vlan->first_client; vc; vc = vc->next)
        if (vc != vc1)
            vc->fd_read(vc->opaque, buf, size);
}

// One ready receiver is enough; a client without fd_can_read does not count as ready.
int gorf_can_send_packet(VLANClientState *vc1)
{
    for (VLANClientState *vc = vc1->vlan->first_client; vc; vc = vc->next)
        if (vc != vc1 && vc->fd_can_read && vc->fd_can_read(vc->opaque))
            return 1;
    return 0;
}

void do_info_network(void)
{
    for (VLANState *vlan = first_vlan; vlan; vlan = vlan->next) {
        term_printf("VLAN %d devices:\n", vlan->id);
        for (VLANClientState *vc = vlan->first_client; vc; vc = vc->next)
            term_printf("  %s\n", vc->info_str);
    }
}
