// The PCI network adapters that the NIC factory creates by model name.
#pragma once

struct NICInfo;
struct PCIBus;

void pci_ne2000_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_i82551_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_i82557b_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_i82559er_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_rtl8139_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_e1000_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_pcnet_init(PCIBus *bus, NICInfo *nd, int devfn);
