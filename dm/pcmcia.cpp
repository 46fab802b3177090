/*
 * Keeps a linked list of sockets, newest first, which pcmcia_info prints. Unregistering frees the
 * list entry but not the socket it points to.
 */
#include "dm/pcmcia.h"

#include "dm/neighbour_services.h"

pcmcia_socket_entry_s *pcmcia_sockets;

void pcmcia_socket_register(pcmcia_socket_s *socket)
{
    pcmcia_sockets = new pcmcia_socket_entry_s{socket, pcmcia_sockets};
}

void pcmcia_socket_unregister(pcmcia_socket_s *socket)
{
    // link holds the address of the pointer that leads to the entry, so removing the head needs no
    // special case.
    for (pcmcia_socket_entry_s **link = &pcmcia_sockets; *link;) {
        pcmcia_socket_entry_s *entry = *link;
        if (entry->socket == socket) {
            *link = entry->next;
            delete entry;
        } else {
            link = &entry->next;
        }
    }
}

void pcmcia_info(void)
{
    if (!pcmcia_sockets) {
        term_printf("No PCMCIA sockets\n");
        return;
    }
    for (pcmcia_socket_entry_s *e = pcmcia_sockets; e; e = e->next)
        term_printf("%s: %s\n", e->socket->slot_string,
                    e->socket->attached ? e->socket->card_string : "Empty");
}
