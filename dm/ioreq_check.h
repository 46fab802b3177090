// What a request read from the shared pages must be before it is served:
// the pages lie in the guest's physical map, so the guest may have written
// anything there.
#pragma once

#include "include/shared/ioreq.h"

// Null for a request the core could have made, else what is wrong with it.
const char *ioreq_fault(const ioreq *req);

// The one line that says so on the log, before the domain is ended.
void report_bad_ioreq(const char *fault, const ioreq *req);
