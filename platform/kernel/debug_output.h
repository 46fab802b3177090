// Where the kernel debug output goes.
//
// Lines printed by drivers (DbgPrint, DbgPrintEx) and by the hypervisor
// through them go to the file named by the environment variable
// ZALT_DEBUG_LOG (appended; the variable is looked at for every line), or to
// standard error when it is unset or the file cannot be opened. Tests may
// also keep a copy of the output in memory.
#pragma once

#include <string>

namespace platform::kernel {

// Translates the kernel's format directives into the C library's: "%I64x",
// "%I64d", "%I64u", "%I64X" become the "ll" forms; "%p" prints 8 upper-case
// hex digits without "0x", as the kernel's debug print does.
std::string translate_debug_format(const char *format);

// Writes already formatted text to the sink.
void debug_output_write(const char *text, size_t length);

// Starts (or restarts) keeping a copy of everything written in memory.
void debug_capture_start();
// The text kept since debug_capture_start; capture goes on.
std::string debug_capture_text();
void debug_capture_stop();

// Assertions reported through RtlAssert, counted for tests.
unsigned debug_assertion_count();

}  // namespace platform::kernel
