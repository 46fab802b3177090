// Host addresses in channel and network option strings, and the socket
// calls that channels and the network back end share.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// "host:port": empty host = any address, a leading digit = dotted address,
// else a name lookup. 0 or -1.
int parse_host_port(struct sockaddr_in *saddr, const char *str);
// A host name, or failing a lookup a dotted address. 0 or -1.
int parse_host(struct sockaddr_in *saddr, const char *buf);
// "[host]:port[@[srchost]:srcport][,...]"; the source defaults to ":0".
int parse_host_src_port(struct sockaddr_in *haddr, struct sockaddr_in *saddr, const char *str);

// Sends every byte, waiting while the socket would block. The count sent
// (short when the peer stops taking bytes) or -1 on an error.
int send_all(int fd, const uint8_t *buf, int len);
void socket_set_nonblock(int fd);
void socket_set_nodelay(int fd);
