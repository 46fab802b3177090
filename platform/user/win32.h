// The host's user-mode services that the control library calls: the service
// manager, device handles and requests, system error numbers and their texts.
// Only what the programs of this system use is declared; the values are this
// layer's own.
#pragma once

#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const char *LPCSTR;
typedef char *LPSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260

// System error numbers (GetLastError).
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_GEN_FAILURE = 31,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_BAD_EXE_FORMAT = 193,
    ERROR_PIPE_BUSY = 231,
    ERROR_MR_MID_NOT_FOUND = 317,
    ERROR_NOACCESS = 998,
    ERROR_INVALID_SERVICE_CONTROL = 1052,
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_DATABASE_DOES_NOT_EXIST = 1065,
    ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_NO_SYSTEM_RESOURCES = 1450,
};

DWORD GetLastError(void);
void SetLastError(DWORD error);

// Error texts. Only FORMAT_MESSAGE_FROM_SYSTEM into the caller's buffer is
// offered; every text ends with its own line break.
enum : DWORD {
    FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200,
    FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000,
};
DWORD FormatMessageA(DWORD flags, const void *source, DWORD message_id, DWORD language_id,
                     LPSTR buffer, DWORD size, void *arguments);

// Current directory of the process; returns the length, or the size needed
// (terminator included) when the buffer is too small, or 0 on failure.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);

// Device handles. Only device names ("\\.\name") are opened here; the device
// is found through the host kernel's symbolic links.
enum : DWORD {
    GENERIC_READ = 0x80000000u,
    GENERIC_WRITE = 0x40000000u,
    GENERIC_ALL = 0x10000000u,
    OPEN_EXISTING = 3,
    FILE_ATTRIBUTE_NORMAL = 0x80,
    FILE_FLAG_OVERLAPPED = 0x40000000u,
};
struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD bytes_returned, OVERLAPPED *overlapped);
BOOL CloseHandle(HANDLE handle);

// The service control manager.
struct sc_object;
typedef sc_object *SC_HANDLE;

enum : DWORD {
    SC_MANAGER_CONNECT = 0x0001,
    SC_MANAGER_CREATE_SERVICE = 0x0002,
    SC_MANAGER_ALL_ACCESS = 0xF003F,
    SERVICE_CHANGE_CONFIG = 0x0002,
    SERVICE_QUERY_STATUS = 0x0004,
    SERVICE_START = 0x0010,
    SERVICE_STOP = 0x0020,
    SERVICE_ALL_ACCESS = 0xF01FF,
    DELETE = 0x10000,

    SERVICE_KERNEL_DRIVER = 0x00000001,
    SERVICE_DEMAND_START = 0x00000003,
    SERVICE_ERROR_NORMAL = 0x00000001,

    SERVICE_CONTROL_STOP = 0x00000001,
    SERVICE_NO_CHANGE = 0xFFFFFFFF,

    SERVICE_STOPPED = 0x00000001,
    SERVICE_RUNNING = 0x00000004,
};

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR *argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
BOOL DeleteService(SC_HANDLE service);
// Of the configuration, only the binary path is kept here (the other values
// must be SERVICE_NO_CHANGE or null); a started service keeps the driver it
// loaded until it stops.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                          LPCSTR display_name);
BOOL CloseServiceHandle(SC_HANDLE handle);
