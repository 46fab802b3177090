// Start-up of the programs that talk to the driver.
#pragma once

namespace platform {

// Makes the process what the hypervisor needs, before anything else runs:
// re-executes the program once under the 3 GB address-space personality, so
// that every stack and record of the process lies below the core's copy
// limit. Returns once that holds; where the host refuses it, the program ends
// with status 1 and one line saying so.
void start_process(char **argv);

}  // namespace platform
