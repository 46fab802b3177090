/*
 * Finds drives by scanning the first nb_drives table entries; both lookups give -1 when nothing
 * matches, which cannot be confused with index 0 or bus 0.
 */
#include "dm/drive_table.h"

DriveInfo drives_table[MAX_DRIVES + 1];
int nb_drives;

int drive_get_index(BlockInterfaceType type, int bus, int unit)
{
    for (int i = 0; i < nb_drives; ++i)
        if (drives_table[i].type == type && drives_table[i].bus == bus &&
            drives_table[i].unit == unit)
            return i;
    return -1;
}

int drive_get_max_bus(BlockInterfaceType type)
{
    int max_bus = -1;
    for (int i = 0; i < nb_drives; ++i)
        if (drives_table[i].type == type && drives_table[i].bus > max_bus)
            max_bus = drives_table[i].bus;
    return max_bus;
}
