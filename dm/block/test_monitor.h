// For the block layer's tests and benchmark: the runtime's event loop made
// ready to run, and the monitor's output kept as text.
#pragma once

#include <string>

#include "dm/event_loop.h"

void test_event_loop_init();
extern std::string term_output;
