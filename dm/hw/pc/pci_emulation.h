// Configured PCI stub devices (-pciemulation).
#pragma once

#include "dm/hw/pc/pc.h"

// Fills an entry from "name:vendorid:deviceid:...": the name (at most 31
// characters), then eleven hexadecimal numbers; missing ones stay 0.
// Returns what the scan of the numbers returned.
int parse_pci_emulation_info(const char *str, PCI_EMULATION_INFO_t *info);
