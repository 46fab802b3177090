// The service control manager. Services live in the service database; a
// started kernel-driver service is a driver module loaded into this process
// by the host kernel, and the database's running mark tells later processes
// that the service is started (they load their own instance when they first
// open one of its devices).
#include "platform/kernel/io_manager.h"
#include "platform/user/service_database.h"
#include "platform/user/service_manager.h"
#include "platform/user/win32.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kernel = platform::kernel;
using platform::user::service_database;
using platform::user::service_record;

// An SC_HANDLE is the address of one of these. The access rights are fixed when the handle is
// opened, and later calls check them here instead of asking again who the caller is.
struct sc_object {
    enum kind_t { manager, service } kind;
    DWORD access;
    std::string name;  // service name (service handles)
};

namespace {

// Held only around the lookups and changes themselves, not while a driver loads or unloads or
// while the database is open for the caller's work.
std::mutex lock;  // guards the live handles and the loaded drivers
std::set<sc_object *> live;
// Covers this process only: a service may be marked running in the database and have no entry
// here.
std::map<std::string, kernel::loaded_driver *> loaded;  // by lower-case name

// Folds case as the database does for its file names, so that one service has one entry however
// its name is spelled.
std::string key(std::string name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool is_root()
{
    return geteuid() == 0;
}

// Lets a failing path set the error and return in one statement. T is given explicitly where the
// bare nullptr or FALSE would not name the wanted type.
template <typename T>
T fail(DWORD error, T result)
{
    SetLastError(error);
    return result;
}

// The object belongs to the handle's holder until CloseServiceHandle deletes it.
sc_object *new_handle(sc_object::kind_t kind, DWORD access, std::string name)
{
    auto *object = new sc_object{kind, access, std::move(name)};
    std::lock_guard<std::mutex> guard(lock);
    live.insert(object);
    return object;
}

// Membership is tested before kind is read, so a closed or made-up address is not dereferenced.
// The answer holds only until another thread closes the handle.
bool live_handle(SC_HANDLE handle, sc_object::kind_t kind)
{
    std::lock_guard<std::mutex> guard(lock);
    return handle != nullptr && live.count(handle) != 0 && handle->kind == kind;
}

// Registered paths are host paths written with either separator.
std::string host_path(std::string path)
{
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Removing the entry under the mutex hands the driver to one caller, who must unload it. Null
// means that this process has no instance.
kernel::loaded_driver *take_loaded(const std::string &name)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = loaded.find(key(name));
    if (it == loaded.end())
        return nullptr;
    kernel::loaded_driver *driver = it->second;
    loaded.erase(it);
    return driver;
}

bool is_loaded(const std::string &name)
{
    std::lock_guard<std::mutex> guard(lock);
    return loaded.count(key(name)) != 0;
}

// The assignment would replace an existing entry and lose its driver, so callers first make sure
// there is none: StartServiceA takes out a stale one and load_driver_of_device asks is_loaded. On
// failure nothing is entered and *out is untouched.
kernel::ntstatus load(const service_record &r, kernel::loaded_driver **out = nullptr)
{
    kernel::loaded_driver *driver = nullptr;
    kernel::ntstatus status = kernel::load_driver(host_path(r.binary_path).c_str(),
                                                  r.name.c_str(), &driver);
    if (kernel::nt_success(status)) {
        std::lock_guard<std::mutex> guard(lock);
        loaded[key(r.name)] = driver;
        if (out)
            *out = driver;
    }
    return status;
}

// Each entry is the link, one space and the descriptor; load_driver_of_device splits it again at
// the first space.
std::vector<std::string> devices_of(kernel::loaded_driver *driver)
{
    std::vector<std::string> out;
    for (const kernel::published_device &d : kernel::published_devices(driver))
        out.push_back(d.link + " " + d.sddl);
    return out;
}

// Every operation holds the database's lock throughout; only an
// administrator creates the state directory.
service_database open_database()
{
    // The class cannot be copied, so the object is built directly in the caller's variable: the
    // lock is taken once and lasts until that variable goes out of scope.
    return service_database(is_root());
}

// Whether an open service handle holds `right`; sets the error if not.
bool service_allows(SC_HANDLE service, DWORD right)
{
    if (!live_handle(service, sc_object::service))
        return fail<bool>(ERROR_INVALID_HANDLE, false);
    if (!(service->access & right))
        return fail<bool>(ERROR_ACCESS_DENIED, false);
    return true;
}

// The database record of an open service; sets the error if it is gone.
std::optional<service_record> find_service(const service_database &db, SC_HANDLE service)
{
    // find also returns nothing when the database could not be opened, so callers that come
    // through here need no separate ok() check.
    auto r = db.find(service->name);
    if (!r)
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return r;
}

// The record of an open service that is not marked for deletion; sets the
// error otherwise.
std::optional<service_record> find_undeleted(const service_database &db, SC_HANDLE service)
{
    auto r = find_service(db, service);
    if (r && r->delete_pending) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return std::nullopt;
    }
    return r;
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access)
{
    // Only the local machine and the default database exist here, named by null or an empty
    // string.
    if ((machine != nullptr && *machine != '\0') || (database != nullptr && *database != '\0'))
        return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    // Only administrators change services.
    if ((access & ~SC_MANAGER_CONNECT) != 0 && !is_root())
        return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    // Opened only to show that the database is there, and for root to create it; the lock is
    // released again on return.
    service_database db = open_database();
    if (!db.ok())
        return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    return new_handle(sc_object::manager, access, "");
}

// The unnamed parameters are ignored. The new service is recorded as stopped, and no driver is
// loaded until StartServiceA.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR)
{
    if (!live_handle(manager, sc_object::manager))
        return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE))
        return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    if (name == nullptr || !platform::user::valid_service_name(name))
        return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (binary_path == nullptr || *binary_path == '\0')
        return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);

    // One lock spans the search and the store, so two processes creating the same name cannot both
    // find it free.
    service_database db = open_database();
    if (!db.ok())
        return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    // A service deleted while running keeps its name until it stops, and the caller is told which
    // of the two cases it met.
    if (auto existing = db.find(name))
        return fail<SC_HANDLE>(existing->delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                        : ERROR_SERVICE_EXISTS,
                               nullptr);
    service_record r;
    r.name = name;
    r.display_name = display_name != nullptr ? display_name : name;
    r.service_type = service_type;
    r.start_type = start_type;
    r.error_control = error_control;
    r.binary_path = binary_path;
    // store refuses a display name or path with a line break, which is reported as a bad
    // parameter.
    if (!db.store(r))
        return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    return new_handle(sc_object::service, access, name);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access)
{
    if (!live_handle(manager, sc_object::manager))
        return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    if (name == nullptr || !platform::user::valid_service_name(name))
        return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    // Any right beyond querying the status needs root; a request for no rights at all passes.
    if ((access & ~SERVICE_QUERY_STATUS) != 0 && !is_root())
        return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    service_database db = open_database();
    if (!db.ok())
        return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
    auto r = db.find(name);
    if (!r)
        return fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    // The handle takes the spelling from the record, so opening "ZALT" may yield a handle for
    // "Zalt".
    return new_handle(sc_object::service, access, r->name);
}

// The start arguments are ignored. The driver is loaded before the record is marked running, so a
// failed load leaves the database unchanged.
BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR *)
{
    if (!service_allows(service, SERVICE_START))
        return FALSE;
    service_database db = open_database();
    auto r = find_undeleted(db, service);
    if (!r)
        return FALSE;
    if (r->running)
        return fail<BOOL>(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    if (r->service_type != SERVICE_KERNEL_DRIVER)
        return fail<BOOL>(ERROR_NOT_SUPPORTED, FALSE);

    // An instance left here after another process stopped the service
    // belongs to the stopped service: it goes before the new start.
    if (kernel::loaded_driver *stale = take_loaded(r->name))
        kernel::unload_driver(stale);
    kernel::loaded_driver *driver = nullptr;
    kernel::ntstatus status = load(*r, &driver);
    if (!kernel::nt_success(status))
        return fail<BOOL>(kernel::win32_error_from_status(status), FALSE);
    r->running = true;
    // Later processes find the driver through this list, so it is taken from what the driver has
    // published by the time loading returns.
    r->devices = devices_of(driver);
    // Without a saved mark the service counts as stopped, so the driver just loaded is taken out
    // again.
    if (!db.store(*r)) {
        kernel::unload_driver(take_loaded(r->name));
        return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    }
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status)
{
    if (!live_handle(service, sc_object::service))
        return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (status == nullptr)
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // A kernel driver accepts the stop control only.
    if (control != SERVICE_CONTROL_STOP)
        return fail<BOOL>(ERROR_INVALID_SERVICE_CONTROL, FALSE);
    if (!(service->access & SERVICE_STOP))
        return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    service_database db = open_database();
    // A record marked for deletion is accepted here, unlike in the other operations, because
    // stopping is what completes its deletion.
    auto r = find_service(db, service);
    if (!r)
        return FALSE;
    *status = SERVICE_STATUS{r->service_type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // The status was filled in above, so the caller gets the stopped state even with this error.
    if (!r->running)
        return fail<BOOL>(ERROR_SERVICE_NOT_ACTIVE, FALSE);

    // There may be no instance here when another process started the service; then only the record
    // changes. Instances in other processes are not touched by this call.
    if (kernel::loaded_driver *driver = take_loaded(r->name))
        kernel::unload_driver(driver);
    r->running = false;
    // A pending deletion ends here: the record is removed instead of being stored as stopped.
    bool saved = r->delete_pending ? db.remove(r->name) : db.store(*r);
    if (!saved)
        return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
}

// Only the binary path can be changed. A driver already loaded stays as it is, and the new path
// counts from the next load.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                          LPCSTR display_name)
{
    if (!service_allows(service, SERVICE_CHANGE_CONFIG))
        return FALSE;
    // A request that touches any other setting is refused whole, so no part of it is silently
    // dropped.
    bool others = service_type != SERVICE_NO_CHANGE || start_type != SERVICE_NO_CHANGE ||
                  error_control != SERVICE_NO_CHANGE || load_order_group || tag ||
                  dependencies || account || password || display_name;
    if (others || (binary_path != nullptr && *binary_path == '\0'))
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    service_database db = open_database();
    auto r = find_undeleted(db, service);
    if (!r)
        return FALSE;
    // A null path means no change; the record is then written back with the same contents.
    if (binary_path != nullptr)
        r->binary_path = binary_path;
    if (!db.store(*r))
        return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
}

// Open handles to the service stay valid, but once the record is gone, calls that look it up
// report that the service does not exist.
BOOL DeleteService(SC_HANDLE service)
{
    if (!service_allows(service, DELETE))
        return FALSE;
    service_database db = open_database();
    auto r = find_undeleted(db, service);
    if (!r)
        return FALSE;
    bool saved;
    if (r->running) {
        // A started service goes when it is stopped.
        r->delete_pending = true;
        saved = db.store(*r);
    } else {
        saved = db.remove(r->name);
    }
    if (!saved)
        return fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    {
        // The erase decides between two threads closing the same handle: one goes on to delete the
        // object, the other gets the invalid-handle error.
        std::lock_guard<std::mutex> guard(lock);
        if (handle == nullptr || live.erase(handle) == 0)
            return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    delete handle;
    return TRUE;
}

namespace platform::user {

// Searches the running driver services for a recorded device with this link. The first match
// settles the result: access denied, already loaded here, or the status of the load.
int32_t load_driver_of_device(const char *user_name)
{
    std::string link = kernel::device_link(user_name);
    // Opened without create, so looking for a device never makes the state directory. The lock is
    // held until return, so the service cannot be stopped between the reading of its record and
    // the load.
    service_database db(false);
    for (const service_record &r : db.all()) {
        if (!r.running || r.service_type != SERVICE_KERNEL_DRIVER)
            continue;
        for (const std::string &d : r.devices) {
            // For "zalt D:P(A;;GA;;;WD)" the space is at 4: the link is "zalt" and the rest is the
            // descriptor. An entry without a space is compared whole and, if it matches, is denied
            // for want of a descriptor.
            size_t space = d.find(' ');
            if (link.empty() || d.substr(0, space) != link)
                continue;
            // The descriptor is checked first: a process that may not open
            // the device runs none of its driver.
            if (space == std::string::npos || !kernel::may_open(d.substr(space + 1)))
                return kernel::status_access_denied;
            // Loading again would replace the entry of the instance this process already has, so
            // the device is reported as not found instead.
            if (is_loaded(r.name))
                return kernel::status_object_name_not_found;
            return load(r);
        }
    }
    return kernel::status_object_name_not_found;
}

}  // namespace platform::user
