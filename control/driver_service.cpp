// The driver service "zalt" and the control device "\\.\zalt".
#include "control/messages.h"
#include "control/zaltctllib.h"

#include <stdio.h>
#include <unistd.h>

using zaltctllib::warn;
using zaltctllib::Wwarn;

namespace {

constexpr const char *service_name = "zalt";

// The driver file beside the caller: "<working folder>\\zalt.sys".
bool driver_beside(char *binary, size_t size)
{
    char dir[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryA(sizeof dir, dir);
    if (length >= sizeof dir)
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    if (length == 0 || length >= sizeof dir) {
        Wwarn("GetCurrentDirectory");
        return false;
    }
    snprintf(binary, size, "%s\\zalt.sys", dir);
    return true;
}

// An installed service names the driver file of the folder that installed
// it: a run from another folder points it at its own before it opens the
// device, so that every run loads the driver beside it. A run without one
// is refused.
bool use_driver_beside(void)
{
    char binary[MAX_PATH + 16];
    if (!driver_beside(binary, sizeof binary))
        return false;
    if (access("zalt.sys", R_OK) != 0) {
        warn("the driver zalt.sys beside this run");
        return false;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr)
        return true;  // the open that follows says why
    SC_HANDLE service = OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             binary, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return true;
}

// Creates the service for the driver file beside the caller, or opens the
// one already installed.
SC_HANDLE install(SC_HANDLE manager, const char *binary)
{
    SC_HANDLE service = CreateServiceA(manager, service_name, service_name, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    if (service != nullptr) {
        CloseServiceHandle(service);
        return OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS);
    }
    if (GetLastError() == ERROR_SERVICE_EXISTS)
        return OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS);
    return nullptr;
}

}  // namespace

int zalt_manage_driver(int load, int quiet)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        Wwarn("OpenSCManager");
        return -1;
    }
    SC_HANDLE service = nullptr;
    int ret = 0;
    if (load) {
        char binary[MAX_PATH + 16];
        if (!driver_beside(binary, sizeof binary)) {
            CloseServiceHandle(manager);
            return -1;
        }
        service = install(manager, binary);
        if (service != nullptr) {
            if (!StartServiceA(service, 0, nullptr) &&
                GetLastError() != ERROR_SERVICE_ALREADY_RUNNING && !quiet) {
                Wwarn("StartService %s", binary);
                ret = -1;
            }
        } else if (!quiet) {
            Wwarn("CreateService");
            ret = -1;
        }
    } else {
        service = OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS);
        if (service == nullptr) {
            if (!quiet) {
                Wwarn("OpenService");
                ret = -1;
            }
        } else {
            SERVICE_STATUS status;
            if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && !quiet) {
                Wwarn("ControlService");
                ret = -1;
            }
        }
    }
    if (service != nullptr) {
        // A service that would not start or stop is taken away.
        if (ret == -1)
            DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ret;
}

HANDLE zalt_open(int never_install, int auto_load)
{
    if (auto_load && !never_install && !use_driver_beside())
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileA("\\\\.\\zalt", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    if (never_install || !auto_load) {
        Wwarn("CreateFile \\\\.\\zalt");
        return INVALID_HANDLE_VALUE;
    }
    if (zalt_manage_driver(1, 0) != 0)
        return INVALID_HANDLE_VALUE;
    return zalt_open(never_install, 0);
}

void zalt_close(HANDLE handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}
