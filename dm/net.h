// Numbered hubs (VLANs) that carry Ethernet frames between guest adapters
// and host back ends, and the socket back end that links a hub to another
// process over TCP, UDP multicast or an open socket. Main thread only.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);
typedef int IOCanRWHandler(void *opaque);

struct VLANState;

struct VLANClientState {
    IOReadHandler *fd_read;  // frame delivery
    IOCanRWHandler *fd_can_read;
    void *opaque;
    VLANClientState *next;
    VLANState *vlan;
    char info_str[256];
};

struct VLANState {
    int id;
    VLANClientState *first_client;
    VLANState *next;
    unsigned int nb_guest_devs;
    unsigned int nb_host_devs;
};

extern VLANState *first_vlan;

VLANState *gorf_find_vlan(int id);
VLANClientState *gorf_new_vlan_client(VLANState *vlan, IOReadHandler *fd_read,
                                      IOCanRWHandler *fd_can_read, void *opaque);
// Every other client of the sender's hub gets the frame, in list order.
void gorf_send_packet(VLANClientState *vc, const uint8_t *buf, int size);
int gorf_can_send_packet(VLANClientState *vc);
void do_info_network(void);

// A stream frame is a 4-byte big-endian length and that many bytes; longer
// frames than this are dropped.
#define NET_SOCKET_FRAME_MAX 4096

struct NetSocketState {
    VLANClientState *vc;
    int fd;
    int state;  // 0 reading the length, 1 reading the frame
    int index;  // bytes of the current field received
    int packet_len;
    uint8_t buf[NET_SOCKET_FRAME_MAX];
    struct sockaddr_in dgram_dst;
};

struct NetSocketListenState {
    VLANState *vlan;
    int fd;
};

NetSocketState *net_socket_fd_init(VLANState *vlan, int fd, int is_connected);
int net_socket_mcast_create(struct sockaddr_in *mcastaddr);
// The options of a "-net socket": fd=, listen=, connect= or mcast=.
// 0, or -1 after a message; options naming none of them end the process.
int net_socket_init(VLANState *vlan, const char *options);
