// The option -soundhw (see soundhw_option.cpp).
#pragma once

// Exits with status 0 after listing the cards for "?", with status 1 after
// an unknown name.
void select_soundhw(const char *optarg);
