// The current directory of the process.
#include "platform/user/win32.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return 0;
    }
    DWORD length = static_cast<DWORD>(std::strlen(path));
    // A null or short buffer yields the size with the terminator, a successful copy the length
    // without it: for "/tmp", 5 against 4.
    if (buffer == nullptr || length + 1 > size)
        return length + 1;
    std::memcpy(buffer, path, length + 1);
    return length;
}
