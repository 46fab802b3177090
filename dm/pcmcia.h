// The PCMCIA sockets the monitor lists; no device of this machine has one.
#pragma once

struct pcmcia_socket_s {
    void *irq;
    int attached;
    const char *slot_string;
    const char *card_string;
};

struct pcmcia_socket_entry_s {
    pcmcia_socket_s *socket;
    pcmcia_socket_entry_s *next;
};

extern pcmcia_socket_entry_s *pcmcia_sockets;

void pcmcia_socket_register(pcmcia_socket_s *socket);
void pcmcia_socket_unregister(pcmcia_socket_s *socket);
void pcmcia_info(void);
