// A memory-mapped IDE channel with a 16-byte register stride, for boards
// that map it themselves; none of this machine does.
#pragma once

#include "dm/block/block.h"
#include "dm/hw/pc/irq.h"

// The channel with these drives; the MMIO handler-set number to map.
int pmac_ide_init(BlockDriverState **hd_table, gorf_irq irq);
