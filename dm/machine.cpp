/*
 * Keeps the known machines in a linked list through their own `next` fields, filled by
 * register_machines() and searched by name.
 */
#include "dm/machine.h"

#include <string.h>

GORFMachine *first_machine;

GORFMachine vyrfv_machine = {"vyrfv", "Vyr Fully-virtualized PC", vyr_init_fv,
                             0x50000 | RAMSIZE_FIXED, nullptr};
GORFMachine pc_machine = {"pc", "Standard PC", pc_init_pci, 0x400000, nullptr};

// Appends at the tail, so lookup follows registration order. The list keeps the pointer, so *m
// must outlive it.
int gorf_register_machine(GORFMachine *m)
{
    GORFMachine **link = &first_machine;
    while (*link)
        link = &(*link)->next;
    m->next = nullptr;
    *link = m;
    return 0;
}

GORFMachine *find_machine(const char *name)
{
    for (GORFMachine *m = first_machine; m; m = m->next)
        if (!strcmp(m->name, name))
            return m;
    return nullptr;
}

void register_machines(void)
{
    gorf_register_machine(&vyrfv_machine);
}
