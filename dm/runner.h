// The main loop of the device model and the runner thread that runs the
// guest's virtual CPU: the two threads hand the request page to each other
// with three manual-reset events.
#pragma once

#include "platform/user/win32.h"

#include <sched.h>

extern HANDLE signalEvent;
extern HANDLE completedEvent;
extern HANDLE vmrunEndEvent;
// Where the runner thread runs: the processors other than the main thread's
// (empty: the runner stays where the process is).
extern cpu_set_t runner_processors;

[[noreturn]] void main_loop(void);
void *zalt_runner(void *);
void destroy_hvm_domain(void);
void vmrunEndHandler(void *opaque);
// Sets the run-ended event: the main thread then ends the process.
void end_of_run(void);

// Creates the three events and registers the two the main thread serves;
// false when an event cannot be made.
bool create_run_events(void);
// Starts the runner thread; false when it cannot be started.
bool start_runner(void);
