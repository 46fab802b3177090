// The VMware adapter's entry on the board: this system has no such adapter,
// so choosing it leaves the guest without graphics.
#include "dm/hw/pc/pc.h"

void pci_vmsvga_init(PCIBus *, DisplayState *, uint8_t *, unsigned long, int) {}
