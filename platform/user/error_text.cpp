// Texts of the system error numbers this layer reports.
#include "platform/user/win32.h"

#include <cstring>

namespace {

struct error_text {
    DWORD id;
    const char *text;
};

// The order does not matter, since the search compares ids one by one. The texts carry no line
// break because FormatMessageA appends it, and a "%1" is copied out as it stands, as no inserts
// are expanded.
constexpr error_text texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid driver image."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
};

// Returns a string literal that the caller must not free, or null for a number without an entry.
const char *find_text(DWORD id)
{
    for (const error_text &t : texts)
        if (t.id == id)
            return t.text;
    return nullptr;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void *, DWORD message_id, DWORD, LPSTR buffer, DWORD size,
                     void *)
{
    // Only the system table is supported, and the caller must supply the buffer. The message
    // source, language and insert arguments are ignored.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = find_text(message_id);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The text and its line break must fit with the terminator.
    size_t length = std::strlen(text) + 1;
    // "Incorrect function." has 19 characters, so length is 20 with the line break and the buffer
    // needs 21 bytes; a size of 20 fails. The buffer is not written on failure, so callers must
    // check for a return of 0 before reading it.
    if (length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies the text without its terminator, whose place the line break takes; the terminator
    // then follows one byte later.
    std::memcpy(buffer, text, length - 1);
    buffer[length - 1] = '\n';
    buffer[length] = '\0';
    // The count includes the line break but not the terminator, and the last error is left as it
    // was.
    return static_cast<DWORD>(length);
}
