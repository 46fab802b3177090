// The PCI ES1370 (see es1370.cpp).
#pragma once

struct AudioState;
struct PCIBus;

// 0, or -1 without a bus or an audio state or when no PCI slot is free.
int es1370_init(PCIBus *bus, AudioState *audio);
