// The drivers of foreign image formats: VMware sparse disks, and read-only,
// Virtual PC dynamic disks, growing Bochs images, compressed loop images,
// Apple disk images and Parallels images.
#pragma once

#include "dm/block/block.h"

extern BlockDriver bdrv_vmdk;
extern BlockDriver bdrv_vpc;
extern BlockDriver bdrv_bochs;
extern BlockDriver bdrv_cloop;
extern BlockDriver bdrv_dmg;
extern BlockDriver bdrv_parallels;
