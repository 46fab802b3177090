// For the block layer's tests: one pass of a main loop over the wait objects
// and bottom halves, and the monitor's output kept as text.
#pragma once

#include <string>

// Waits up to timeout_ms for wait objects, dispatches the signalled ones
// (each reset before its call), then runs the bottom halves.
void test_main_loop_wait(int timeout_ms);
int test_wait_object_count();
extern std::string term_output;
