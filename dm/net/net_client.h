// The -net option strings: adapters into nd_table, host back-ends onto their
// hubs, and the check of every hub once all are made.
#pragma once

// One -net value; a bad one ends the process with status 1 after its
// message.
void net_client_init(const char *str);
// Warns of hubs with adapters but no host back-end; ends the process on a
// hub with back-ends but no adapter.
void net_check_vlans(void);
