// Start-up of the programs that talk to the driver.
#pragma once

namespace platform {

// Re-executes the program once under the 3 GB address-space personality, so
// that every stack and record of the process lies below the core's copy limit.
// Returns only when the personality is already in force (or cannot be set).
void reexec_below_3gb(char **argv);

}  // namespace platform
