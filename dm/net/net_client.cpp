/*
 * Turns network option strings into devices on numbered hubs and checks the resulting wiring.
 * net_client_init splits off the kind, finds the hub and hands the remaining parameters to the
 * matching set-up. The NIC and TAP paths raise the hub's guest and host counts, which
 * net_check_vlans reads, so that check belongs after the last option. Errors here end the process,
 * so callers get no status.
 */
#include "dm/net/net_client.h"

#include "dm/cutils.h"
#include "dm/net.h"
#include "dm/net/tap.h"
#include "dm/settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

[[noreturn]] void fail(const char *format, const char *arg)
{
    fprintf(stderr, format, arg);
    exit(1);
}

// Accepts a plain number up to 0xFFFFFF, which replaces just the last three bytes, or six hex
// bytes split by ":" or "-". With the default prefix, "0x123456" gives 52:54:00:12:34:56. A failed
// parse may leave some bytes written.
bool parse_macaddr(uint8_t *macaddr, const char *p)
{
    char *end;
    errno = 0;
    long long number = strtoll(p, &end, 0);
    if (*p && !*end && !errno && number >= 0 && number <= 0xFFFFFF) {
        macaddr[3] = uint8_t(number >> 16);
        macaddr[4] = uint8_t(number >> 8);
        macaddr[5] = uint8_t(number);
        return true;
    }
    for (int i = 0; i < 6; i++) {
        unsigned long byte = strtoul(p, &end, 16);
        if (end == p || byte > 0xFF)
            return false;
        macaddr[i] = uint8_t(byte);
        if (i == 5)
            return *end == '\0';
        if (*end != ':' && *end != '-')
            return false;
        p = end + 1;
    }
    return false;
}

void add_nic(VLANState *vlan, const char *p)
{
    if (nb_nics >= MAX_NICS)
        fail("Too Many NICs\n", "");
    NICInfo *nd = &nd_table[nb_nics];
    // The last byte grows with the slot, so default addresses differ: the first NIC ends in 56,
    // the second in 57.
    const uint8_t base[6] = {0x52, 0x54, 0x00, 0x12, 0x34, uint8_t(0x56 + nb_nics)};
    memcpy(nd->macaddr, base, 6);
    char buf[1024];
    if (get_param_value(buf, sizeof buf, "macaddr", p) && !parse_macaddr(nd->macaddr, buf))
        fail("invalid syntax for ethernet address\n", "");
    if (get_param_value(buf, sizeof buf, "model", p))
        nd->model = gorf_strdup(buf);
    nd->vlan = vlan;
    nb_nics++;
    vlan->nb_guest_devs++;
}

void add_tap(VLANState *vlan, const char *p)
{
    char ifname[64];
    if (get_param_value(ifname, sizeof ifname, "ifname", p) <= 0)
        fail("tap: no interface name\n", "");
    vlan->nb_host_devs++;
    if (tap_win32_init(vlan, ifname) < 0)
        fail("Could not initialize device '%s'\n", "tap");
}

}  // namespace

void net_client_init(const char *str)
{
    char kind[64];
    size_t length = strcspn(str, ",");
    // The size passed counts the terminator: "nic,vlan=1" has length 3, so 4 is passed, kind
    // becomes "nic" and p points at "vlan=1". Longer kinds are cut to fit.
    pstrcpy(kind, int(length + 1 < sizeof kind ? length + 1 : sizeof kind), str);
    const char *p = str[length] ? str + length + 1 : str + length;
    char buf[64];
    int vlan_id = 0;
    if (get_param_value(buf, sizeof buf, "vlan", p))
        vlan_id = int(strtol(buf, nullptr, 0));
    VLANState *vlan = gorf_find_vlan(vlan_id);
    if (!vlan) {
        fprintf(stderr, "Could not create vlan %d\n", vlan_id);
        exit(1);
    }
    if (!strcmp(kind, "nic")) {
        add_nic(vlan, p);
    } else if (!strcmp(kind, "tap")) {
        add_tap(vlan, p);
    } else if (!strcmp(kind, "socket")) {
        if (net_socket_init(vlan, p) < 0)
            fail("Could not initialize device '%s'\n", kind);
    } else if (strcmp(kind, "none")) {
        fail("Unknown network device: %s\n", kind);
    }
}

void net_check_vlans(void)
{
    for (VLANState *vlan = first_vlan; vlan; vlan = vlan->next) {
        if (vlan->nb_guest_devs == 0 && vlan->nb_host_devs == 0)
            continue;
        // A guest without a host side can still run, so this only warns; the reverse case below is
        // fatal.
        if (vlan->nb_guest_devs && !vlan->nb_host_devs)
            fprintf(stderr, "Warning: vlan %d is not connected to host network\n", vlan->id);
        if (vlan->nb_host_devs && !vlan->nb_guest_devs) {
            fprintf(stderr, "Invalid vlan (%d) with no nics\n", vlan->id);
            exit(1);
        }
    }
}
