/*
 * Formats debug text from drivers and appends it to a log file or standard error, with an optional
 * copy in memory. DbgPrint, DbgPrintEx and RtlAssert all end in vDbgPrintEx, which translates the
 * format, expands it and hands the text to debug_output_write. One lock, sink_lock, covers the
 * capture state and the sink's descriptor and path, so each write goes out whole with respect to
 * the others. The assertion count is atomic and stays outside that lock.
 */
#include "platform/kernel/debug_output.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/preemption.h"

#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::kernel {

namespace {

// Never destroyed: threads of this layer may still print at exit.
std::mutex &sink_lock = *new std::mutex;
bool capturing;
std::string &captured = *new std::string;
int sink_fd = -1;
std::atomic<unsigned> assertions;

// The name sink_fd was last chosen for. It is kept even when the open failed, so a bad path falls
// back to standard error without another attempt until the variable changes.
std::string &sink_path = *new std::string;

// The file named by ZALT_DEBUG_LOG now (it is looked at for every write, so
// that a program may point it elsewhere), else standard error.
int sink()
{
    const char *path = std::getenv("ZALT_DEBUG_LOG");
    std::string wanted = path ? path : "";
    // Callers hold sink_lock, since this may close and replace the shared descriptor.
    if (sink_fd >= 0 && wanted == sink_path)
        return sink_fd;
    // After a fallback sink_fd is standard error itself, which must stay open.
    if (sink_fd > STDERR_FILENO)
        close(sink_fd);
    sink_path = wanted;
    sink_fd = wanted.empty() ? -1 : open(wanted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (sink_fd < 0)
        sink_fd = STDERR_FILENO;
    return sink_fd;
}

}  // namespace

std::string translate_debug_format(const char *format)
{
    std::string out;
    for (const char *p = format; *p; ++p) {
        out += *p;
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%') {
            // Both percent signs are kept, as the result is itself a format and vsnprintf turns
            // the pair into one.
            out += '%';
            continue;
        }
        // Flags, width and precision pass through.
        while (*p && std::strchr("-+ #0123456789.*", *p))
            out += *p++;
        // The format ended inside a directive; going on would let the loop's increment step past
        // the terminator.
        if (!*p)
            break;
        if (std::strncmp(p, "I64", 3) == 0) {
            out += "ll";
            // Leaves p on the '4', so the loop moves on to the conversion letter and copies it as
            // plain text: "%I64x" becomes "%llx".
            p += 2;
            continue;
        }
        if (*p == 'p') {
            out += "08X";
            continue;
        }
        out += *p;
    }
    return out;
}

void debug_output_write(const char *text, size_t length)
{
    std::lock_guard<std::mutex> guard(sink_lock);
    if (capturing)
        captured.append(text, length);
    int fd = sink();
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        // Short writes are continued, but on an error or a zero return the rest of the text is
        // dropped.
        if (n <= 0)
            break;
        text += n;
        length -= size_t(n);
    }
}

void debug_capture_start()
{
    std::lock_guard<std::mutex> guard(sink_lock);
    capturing = true;
    captured.clear();
}

std::string debug_capture_text()
{
    std::lock_guard<std::mutex> guard(sink_lock);
    return captured;
}

void debug_capture_stop()
{
    std::lock_guard<std::mutex> guard(sink_lock);
    capturing = false;
    captured.clear();
}

unsigned debug_assertion_count() { return assertions.load(); }

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

BOOLEAN KdDebuggerEnabled = 0;

ULONG vDbgPrintEx(ULONG component, ULONG level, const char *format, va_list args)
{
    (void)component;
    (void)level;
    std::string fmt = translate_debug_format(format);
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the copy, which leaves args intact for a second pass when the
    // text is too long.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt.c_str(), copy);
    va_end(copy);
    if (n < 0)
        return STATUS_SUCCESS;
    // The count n leaves out the terminator, so 511 characters still fit in the buffer and 512
    // take the heap path.
    if (size_t(n) < sizeof small) {
        debug_output_write(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt.c_str(), args);
        debug_output_write(big.data(), size_t(n));
    }
    // Reached after debug_output_write has released sink_lock, so the lock is not held across this
    // point.
    preemption_point();
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG component, ULONG level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG r = vDbgPrintEx(component, level, format, args);
    va_end(args);
    return r;
}

ULONG DbgPrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG r = vDbgPrintEx(0, 0, format, args);
    va_end(args);
    return r;
}

void RtlAssert(const char *assertion, const char *file, ULONG line, const char *message)
{
    assertions.fetch_add(1);
    DbgPrint("*** Assertion failed: %s%s\n***   Source File: %s, line %u\n\n",
             message ? message : "", assertion, file ? file : "?", line);
}

void DbgBreakPoint(void)
{
    // Does nothing while KdDebuggerEnabled has its initial value 0.
    if (KdDebuggerEnabled)
        __asm__ volatile("int3");
}

}  // extern "C"
