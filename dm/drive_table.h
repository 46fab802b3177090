// The drives made from the command line, found by interface, bus and unit.
#pragma once

struct BlockDriverState;

enum BlockInterfaceType { IF_IDE, IF_SCSI, IF_FLOPPY, IF_PFLASH, IF_MTD, IF_SD };

#define MAX_DRIVES 32

struct DriveInfo {
    BlockDriverState *bdrv;
    BlockInterfaceType type;
    int bus;
    int unit;
};

extern DriveInfo drives_table[MAX_DRIVES + 1];
extern int nb_drives;

int drive_get_index(BlockInterfaceType type, int bus, int unit);
int drive_get_max_bus(BlockInterfaceType type);
